#pragma once

#include "storage/StoreInfo.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class BlowfishCipher;
class HashSinkSink;
class ISink;
class ISource;
class KeptObject;
class OrphanListener;
class StoreListener;
class WaitTick;

// The one way every program reaches the backup store: objects keyed by name
// (the lower-case hex MD5 of their stored bytes), the store-information
// record, and a few account-level operations. Operations log and return false
// on failure; readStoreInfo, cipher and the NAS impersonation throw
// MorluxException instead. Every operation refuses object names that are not
// 32 lower-case hexadecimal digits. A write of an object that failed because
// of the store, not the object, leaves a StoreFault note (StoreFault.h).
class IStore {
public:
    IStore();
    virtual ~IStore();
    IStore(const IStore&) = delete;
    IStore& operator=(const IStore&) = delete;

    // Makes the store usable; the result is its readiness afterwards.
    virtual bool init() = 0;
    virtual bool isReady() = 0;
    // Writes an object from the source; md5Base64 is the Base64 MD5 of the
    // bytes the source gives. An object that exists already may be kept.
    virtual bool storeData(ISource* source, const QString& objectName, const QString& md5Base64) = 0;
    // Stores a local file as a stored object: the file, deflated and
    // encrypted with cipher(), announcing storedSize, into storeData.
    virtual bool storeFile(const QString& localPath, const QString& objectName, const QString& md5Base64,
                           int64_t storedSize, WaitTick* tick);
    // While grouping is on, a store may leave the objects it writes in the
    // system's caches until makeDurable; whoever names an object (the
    // catalog's version batch) calls makeDurable first. Turning grouping off
    // makes what was stored durable.
    virtual void setGroupedDurability(bool /*on*/) {}
    // Puts every object stored so far on the device; false when it could not.
    virtual bool makeDurable() { return true; }
    // storeFile of a file the caller opened (read from its start).
    virtual bool storeOpenedFile(int openedFd, const QString& objectName, const QString& md5Base64,
                                 int64_t storedSize, WaitTick* tick);
    // Stores the bytes a digest pass kept (KeptObject); every attempt reads
    // them from the first byte.
    virtual bool storeKept(const KeptObject& kept, const QString& objectName, const QString& md5Base64);
    // The local folder, reached by root alone, where a digest pass keeps
    // stored bytes too large for memory; empty when there is none. This
    // machine's data folder unless the store has a local disk of its own.
    virtual QString keepFolder();
    // The object's stored bytes into the sink.
    virtual bool restoreData(const QString& objectName, ISink* sink) = 0;
    // restoreData; then the sink must finish and its MD5 must equal the name.
    // The sink is closed last in every case.
    virtual bool restoreVerified(const QString& objectName, HashSinkSink* sink) = 0;
    // The object's stored bytes (still compressed and encrypted) into a local
    // file, checked against the name.
    virtual bool restoreFile(const QString& objectName, const QString& localPath) = 0;
    // A missing object counts as deleted.
    virtual bool deleteFile(const QString& objectName) = 0;

    virtual bool deleteBucket() = 0;
    virtual bool listBuckets(StoreListener* listener) = 0;
    virtual bool listObjects(StoreListener* listener) = 0;
    virtual bool deleteAllObjects(StoreListener* listener) = 0;
    virtual bool deleteOrphans(OrphanListener* listener) = 0;

    // The first valid copy; empty when none exists; throws MorluxException
    // when copies exist but none is valid.
    virtual StoreInfo readStoreInfo(const QString& accountKey) = 0;
    // Writes the three copies; true when at least one was written.
    virtual bool saveStoreInfo(const QString& accountKey, const StoreInfo& record) = 0;
    virtual bool deleteStoreInfo(const QString& accountKey) = 0;
    // 1 when the store-information location of the key exists, 2 when not.
    virtual int32_t storeInfoExists(const QString& accountKey) = 0;

    // Points the store at the store of this id (folder or bucket name).
    virtual void setStoreId(const QString& storeId) = 0;
    virtual bool sizeAllowed(int64_t /*storedSize*/) { return true; }
    virtual bool isLocal() { return true; }
    // Whether the account can use the store (the setup program's test).
    virtual bool probe() = 0;
    virtual bool isEmpty() = 0;

    // The data cipher of every object of this store, made on first use and
    // shared by all threads. Throws the store-id error; a later call tries
    // again.
    virtual const BlowfishCipher* cipher();
    virtual QString rootPath() = 0;
    virtual QString storeDirName() = 0;
    virtual QString dataDir() = 0;
    // A new data cipher keyed by the store id followed by the pass phrase.
    virtual std::unique_ptr<BlowfishCipher> createCipher();
    // Called between attempts by stores that retry.
    virtual bool reconnect() { return true; }
    // For a store that is ready: whether it can still be reached, checked
    // cheaply and reconnected where needed. Asked before each hand-out.
    virtual bool recheck() { return isReady(); }

private:
    std::mutex mutex_;  // guards cipher_ and keepFolder_
    std::unique_ptr<BlowfishCipher> cipher_;
    std::optional<QString> keepFolder_;
};
