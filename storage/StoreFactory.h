#pragma once

#include "storage/FileStore.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class IStore;
struct StoreSettings;

// Hands out the store of the configured store type, ready for use. Every
// program goes through it: the service's backup pass and the restore browser.
//
// One store object per store name (the S3 bucket "<store id>.tarvik", or the
// NAS store folder ".<store id>.tarvik"), made once and shared: callers get
// a std::shared_ptr and keep the store alive for as long as they use it. A
// store that was handed out is never initialised again and never torn down
// under a caller, but every later call checks that it can still be reached
// (IStore::recheck, which reconnects a share) and hands out nothing while it
// cannot; when the settings behind its name change (another host,
// account or root), a new store replaces it in the map and the old one is
// kept until exit, so that even a caller holding a plain pointer to it (a
// job still running from an earlier pass) never sees it go. A store that is not ready stays in the
// map unshared, and the next call tries its init again.
//
// The NAS branch is one place, makeNASStore (StoreFactory.cpp): it builds
// the store object for store type "NAS"; the factory makes it ready and keeps
// it like any other.
class StoreFactory {
public:
    // The process's factory, made on first use.
    static StoreFactory& instance();

    // The store of the settings in the registry now; null when no store id or
    // no usable settings exist, or the store is not ready (logged; the
    // caller asks again later).
    std::shared_ptr<IStore> getStore();
    std::shared_ptr<IStore> getS3Store(const StoreSettings& settings, const QString& storeId);
    std::shared_ptr<IStore> getNASStore(const StoreSettings& settings, const QString& storeId);

    // Init attempts before an S3 store counts as not ready.
    static constexpr int kS3InitTries = 2;

private:
    struct Entry {
        std::shared_ptr<IStore> store;
        QByteArray settingsDigest;  // what the store was made from
        bool handedOut = false;
    };
    using Maker = std::function<std::shared_ptr<IStore>()>;

    // The ready store of the name: the one in the map when its settings are
    // the same, else a new one from make, initialised up to `tries` times.
    std::shared_ptr<IStore> obtain(const QString& name, const QByteArray& settingsDigest, const Maker& make,
                                   int tries, const QString& failure, const StoreSettings& settings);

    std::mutex mutex_;  // held for the whole of obtain
    std::map<QString, Entry> stores_;
    std::vector<std::shared_ptr<IStore>> retired_;  // replaced after they were handed out
};

// A store of the settings' type for the store id (empty: none yet, set
// later with setStoreId), neither initialised nor kept by the factory: for
// the setup program, which tests settings that are not saved yet. Null when
// the settings cannot make one (an unknown type, no NAS path, an S3 host
// that is not usable).
std::shared_ptr<IStore> makeStoreOf(const StoreSettings& settings, const QString& storeId);

// The store object of store type "NAS" (not yet initialised); null when the
// settings cannot make one. A relative NAS_HOST, or a share location while
// NAS_LOCAL_FOLDER is 1, makes none (logged): neither may end up as a folder
// below the working directory. own: whether a store in a local folder may
// make its own folders (FileStore::OwnFolders); the factory's never does.
std::shared_ptr<IStore> makeNASStore(const StoreSettings& settings, const QString& storeFolder,
                                     FileStore::OwnFolders own = FileStore::OwnFolders::Make);
