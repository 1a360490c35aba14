#include "storage/StoreFactory.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/SmbClient.h"
#include "storage/FileStore.h"
#include "storage/IStore.h"
#include "storage/NASStore.h"
#include "storage/S3Store.h"
#include "storage/StoreLayout.h"

#include <QCryptographicHash>
#include <QDir>

namespace {

void log(const QString& message) { ServiceLog::instance().write(message); }

// A digest of everything a store is made from; secrets never leave it.
QByteArray digestOf(const QStringList& values)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString& value : values) {
        const QByteArray bytes = value.toUtf8();
        hash.addData(QByteArray::number(bytes.size()) + ':');
        hash.addData(bytes);
    }
    return hash.result();
}

}  // namespace

// The NAS branch: the NAS store on the NAS root path (NAS_HOST), an SMB share
// or a mounted one, with its account and retries; a folder store alone where
// the settings say NAS_HOST is a local folder on purpose.
std::shared_ptr<IStore> makeNASStore(const StoreSettings& settings, const QString& storeFolder,
                                     FileStore::OwnFolders own)
{
    if (settings.nasHost.trimmed().isEmpty())
        return nullptr;
    // The host text is not logged: a share location may carry an account.
    const bool share = platform::isSmbLocationText(settings.nasHost.toStdString());
    if (!share && !QDir::isAbsolutePath(settings.nasHost)) {
        log("NAS_HOST is a relative path: a NAS store needs an absolute path or a share location "
            "(smb://server/share/folder); no store");
        return nullptr;
    }
    if (readNasLocalFolder()) {
        if (share) {
            log("NAS_HOST is a share location, which is never a local folder, but NAS_LOCAL_FOLDER is 1; "
                "no store until NAS_LOCAL_FOLDER is 0");
            return nullptr;
        }
        auto store = std::make_shared<FileStore>(settings.nasHost, storeFolder);
        store->setOwnFolders(own);
        return store;
    }
    return makeNASStoreU(settings.nasHost, storeFolder, settings.nasUser, settings.nasPassword);
}

std::shared_ptr<IStore> makeStoreOf(const StoreSettings& settings, const QString& storeId)
{
    if (settings.storeType == QLatin1String("NAS")) {
        std::shared_ptr<IStore> store = makeNASStore(settings, QString());
        if (store && !storeId.isEmpty())
            store->setStoreId(storeId);
        return store;
    }
    if (settings.storeType != QLatin1String("S3"))
        return nullptr;
    const std::optional<S3Endpoint> endpoint = S3Endpoint::parse(settings.s3Host, readS3CaFile());
    if (!endpoint) {
        log("makeStoreOf, not a usable S3 host: " + settings.s3Host.left(200));
        return nullptr;
    }
    return makeS3Store(settings.s3User, settings.s3Secret,
                       storeId.isEmpty() ? QString() : storeId + QStringLiteral(".tarvik"), *endpoint);
}

StoreFactory& StoreFactory::instance()
{
    // Destroyed at exit, or when the restore browser's module is unloaded:
    // that drops only the factory's own references, so a store still held
    // elsewhere lives on.
    static StoreFactory factory;
    return factory;
}

std::shared_ptr<IStore> StoreFactory::getStore()
{
    try {
        StoreSettings settings;
        const QString storeId = readStoreId();
        settings.readStoreSettings();
        if (settings.storeType == QLatin1String("S3"))
            return getS3Store(settings, storeId);
        if (settings.storeType == QLatin1String("NAS"))
            return getNASStore(settings, storeId);
    } catch (const MorluxException&) {
        // No store id or no settings: no store for now.
    }
    return nullptr;
}

std::shared_ptr<IStore> StoreFactory::getS3Store(const StoreSettings& settings, const QString& storeId)
{
    if (!settings.s3SecretProblem.isEmpty()) {
        log("StoreFactory::getS3Store, the S3 secret cannot be read: " + settings.s3SecretProblem);
        return nullptr;
    }
    const QString name = storeId + QStringLiteral(".tarvik");
    const QString caFile = readS3CaFile();
    const QByteArray digest =
        digestOf({QStringLiteral("S3"), settings.s3User, settings.s3Secret, settings.s3Host, caFile});
    const auto make = [&]() -> std::shared_ptr<IStore> {
        const std::optional<S3Endpoint> endpoint = S3Endpoint::parse(settings.s3Host, caFile);
        if (!endpoint) {
            log("StoreFactory::getS3Store, not a usable S3 host: " + settings.s3Host.left(200));
            return nullptr;
        }
        return makeS3Store(settings.s3User, settings.s3Secret, name, *endpoint);
    };
    return obtain(name, digest, make, kS3InitTries, QStringLiteral("StoreFactory::getS3Store, store init failed"),
                  settings);
}

std::shared_ptr<IStore> StoreFactory::getNASStore(const StoreSettings& settings, const QString& storeId)
{
    if (!settings.nasPasswordProblem.isEmpty()) {
        log("StoreFactory::getNASStore, the NAS password cannot be read: " + settings.nasPasswordProblem);
        return nullptr;
    }
    const QString name = storeFolderName(storeId);
    const QByteArray digest =
        digestOf({QStringLiteral("NAS"), settings.nasHost, settings.nasUser, settings.nasPassword,
                  readNasLocalFolder() ? QStringLiteral("local") : QString()});
    return obtain(name, digest, [&] { return makeNASStore(settings, name, FileStore::OwnFolders::Existing); }, 1,
                  QStringLiteral("Failed to init NAS store"), settings);
}

std::shared_ptr<IStore> StoreFactory::obtain(const QString& name, const QByteArray& settingsDigest, const Maker& make,
                                             int tries, const QString& failure, const StoreSettings& settings)
{
    std::lock_guard lock(mutex_);
    auto it = stores_.find(name);
    try {
        if (it != stores_.end() && it->second.settingsDigest == settingsDigest && it->second.handedOut) {
            // Not initialised again under its users: checked, and reconnected
            // where it must be. One that cannot be reached is not handed out
            // until it can.
            if (it->second.store->recheck())
                return it->second.store;
            log(failure);
            return nullptr;
        }
        if (it == stores_.end() || it->second.settingsDigest != settingsDigest) {
            // A store someone may hold is replaced, never changed.
            std::shared_ptr<IStore> made = make();
            if (!made) {
                log(failure);
                return nullptr;
            }
            // Callers that hold a plain pointer (a job of an earlier pass)
            // keep a replaced store usable: it is kept until exit.
            if (it != stores_.end() && it->second.handedOut)
                retired_.push_back(it->second.store);
            it = stores_.insert_or_assign(name, Entry{std::move(made), settingsDigest, false}).first;
        }
        // Only a store nobody was given yet is initialised.
        Entry& entry = it->second;
        for (int attempt = 0; attempt < tries && !entry.store->isReady(); ++attempt)
            entry.store->init();
        if (entry.store->isReady()) {
            entry.handedOut = true;
            return entry.store;
        }
    } catch (const MorluxException& e) {
        log(failure + ": " + e.message());
        return nullptr;
    }
    log(failure);
    logStoreSettings(settings);
    return nullptr;
}
