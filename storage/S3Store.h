#pragma once

#include "storage/IStore.h"
#include "storage/S3Config.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <memory>

namespace AWS {
class ListBucketResponse;
}
class S3Connection;
class S3ConnectionCache;

// The backup store in one S3 bucket, "<store id>.tarvik", one object per
// content object under its name; the store-information record in a bucket of
// its own named by the account key. Every operation makes a fresh
// S3Connection on the calling thread, so store jobs and the engine thread use
// one store at once without a lock; only init and setStoreId change fields,
// and they run before the store is shared. The connections to the server are
// the store's, kept open between requests and shared by its threads, at most
// one per request under way at once.
//
// Success is a 2xx reply, and for an upload also the source ending exactly at
// its announced length with bytes whose MD5 is the object's name and the
// Content-MD5 sent. Restores retry 10 times 10 ms apart until the MD5
// matches (a missing object ends them at once), deletions 10 times and
// store-information writes 10 times per copy; uploads are tried once (the
// pending queue retries them). After a server error (5xx, a cut connection,
// a time-out) those retries wait longer and longer (RetryPause), so that a
// few seconds of outage are outlasted. Every attempt loop, and every wait
// in it, ends while transfer is blocked. A failed restore says why
// (RestoreFault).
class S3Store : public IStore {
public:
    S3Store(const QByteArray& accessKeyId, const QByteArray& secretKey, const QByteArray& bucket,
            const S3Endpoint& endpoint);
    ~S3Store() override;

    // Up to this stored size an object may be stored (5 GiB).
    static constexpr int64_t kMaxObjectSize = 5368709120LL;
    static constexpr int kAttempts = 10;
    static constexpr int kRestorePauseMs = 10;
    static constexpr int kListPageKeys = 1000;
    static constexpr int kDeletePageKeys = 5000;

    // Ready once the bucket exists and is ours; a ready store stays ready and
    // a later init sends nothing.
    bool init() override;
    bool isReady() override { return ready_.load(); }
    // Ready; after a write the server failed as a server, also a one-key
    // listing of the bucket answered, so a pass is handed the store only
    // once it answers again. While it works, nothing is sent.
    bool recheck() override;
    bool storeData(ISource* source, const QString& objectName, const QString& md5Base64) override;
    bool restoreData(const QString& objectName, ISink* sink) override;
    bool restoreVerified(const QString& objectName, HashSinkSink* sink) override;
    bool restoreFile(const QString& objectName, const QString& localPath) override;
    bool deleteFile(const QString& objectName) override;

    bool deleteBucket() override;
    bool listBuckets(StoreListener* listener) override;
    // Pages of 1000 keys from the listener's marker on, until an empty page
    // or the listener stops; false when a page could not be read.
    bool listObjects(StoreListener* listener) override;
    bool deleteAllObjects(StoreListener* listener) override;
    bool deleteOrphans(OrphanListener* listener) override;

    // The first valid of the three copies; an empty record when none exists;
    // throws MorluxException "Failed to read store info" (-1) when a copy
    // exists but none is valid or a copy cannot be read.
    StoreInfo readStoreInfo(const QString& accountKey) override;
    // Refuses a record that its text form would not give back (a field with
    // white space).
    bool saveStoreInfo(const QString& accountKey, const StoreInfo& record) override;
    bool deleteStoreInfo(const QString& accountKey) override;
    // 1 when the record's bucket exists, 2 when it does not, 0 when the
    // store cannot tell.
    int32_t storeInfoExists(const QString& accountKey) override;

    void setStoreId(const QString& storeId) override;
    bool sizeAllowed(int64_t storedSize) override { return storedSize <= kMaxObjectSize; }
    bool isLocal() override { return false; }
    // Whether the account can create the store's bucket (made and removed
    // again when it was not there).
    bool probe() override;
    // True only when a listing succeeded and found no object.
    bool isEmpty() override;
    QString rootPath() override { return QString(); }
    QString storeDirName() override { return QString(); }
    QString dataDir() override { return QString(); }

    QByteArray bucket() const { return bucket_; }
    const S3Endpoint& endpoint() const { return endpoint_; }

    // Creates the bucket; true also when it exists already and is ours
    // (BucketAlreadyOwnedByYou, or BucketAlreadyExists with a listing that
    // succeeds).
    // serverFailed: set when the server failed as a store.
    bool createBucket(const QByteArray& name, bool* serverFailed = nullptr);
    // One page of the store's bucket after marker (may be an error reply).
    std::unique_ptr<AWS::ListBucketResponse> listPage(const QByteArray& marker, int maxKeys);
    bool deleteObject(const QByteArray& key);
    bool saveStoreInfoCopy(const QString& accountKey, const StoreInfo& record, int copy,
                           bool* serverFailed = nullptr);

    // Shorter connection limits for tests of stalled peers.
    void setTimeouts(long connectSeconds, long lowSpeedSeconds);

private:
    std::unique_ptr<S3Connection> connection() const;
    // Pages of pageKeys keys from the listener's marker; handle gets each
    // page and answers false to end the walk.
    bool walkPages(StoreListener* listener, int pageKeys,
                   const std::function<bool(const AWS::ListBucketResponse&)>& handle);
    // How one download failed.
    enum class FetchFailure {
        None,
        Missing,  // 404
        Server,   // a server error, a cut connection, a time-out
        Refused,  // any other error answer
        Body,     // the sink refused what came
    };
    // restoreData that also tells how it failed.
    bool restoreInto(const QString& objectName, ISink* sink, FetchFailure* failure);
    // Up to kAttempts attempts until one succeeds, kRestorePauseMs apart or
    // longer after a server error; a missing object ends them at once,
    // blocked transfer before an attempt or during a wait (after onBlocked).
    // A failure is noted (RestoreFault).
    bool restoreAttempts(const QString& objectName, const std::function<bool(FetchFailure*)>& attempt,
                         const std::function<void()>& onBlocked);

    QByteArray accessKeyId_;
    QByteArray secretKey_;
    QByteArray bucket_;
    S3Endpoint endpoint_;
    long connectTimeout_ = S3Config::kConnectTimeoutSeconds;
    long lowSpeedTime_ = S3Config::kLowSpeedSeconds;
    std::atomic<bool> ready_{false};
    // A write failed as a store failure since the server last answered.
    std::atomic<bool> failed_{false};
    std::shared_ptr<S3ConnectionCache> connections_;
};

// A new store of the account at the endpoint; bucketName is "<store id>.tarvik".
std::shared_ptr<S3Store> makeS3Store(const QString& accessKeyId, const QString& secretKey, const QString& bucketName,
                                     const S3Endpoint& endpoint);
