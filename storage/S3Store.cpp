/*
 * Keeps content objects in one S3 bucket and copies of the store-information record in a second
 * one, turning each reply into success, a retry or a noted fault. Restores run from restoreFile or
 * restoreVerified through restoreAttempts, which repeats restoreInto until the hash equals the
 * object's name. Listings and mass deletions share walkPages, driven by the listener's marker and
 * stop flag. init sets ready_, which recheck needs; storeData raises failed_ when the server
 * fails, and recheck lowers it once the server answers. The bucket name has to be set before init.
 */
#include "storage/S3Store.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/FileSink.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "storage/FileStore.h"
#include "storage/RestoreFault.h"
#include "storage/RetryPause.h"
#include "storage/S3Connection.h"
#include "storage/S3ConnectionCache.h"
#include "storage/StoreFault.h"
#include "storage/StoreLayout.h"
#include "storage/StoreListener.h"

#include <chrono>
#include <thread>

namespace {

void log(const QString& message) { ServiceLog::instance().write(message); }

// A plain sleep that blocked transfer does not cut short, so it suits only waits of a few
// milliseconds; the longer waits between attempts go through RetryPause.
void pauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Names reach the store only in their one valid form.
bool checkObjectName(const QString& name, const char* operation)
{
    if (isObjectName(name))
        return true;
    // At most 64 characters of the rejected name are logged, so an overlong one cannot flood the
    // log.
    log(QString::fromLatin1(operation) + ", invalid object name:" + name.left(64));
    return false;
}

// The upload's header map: its Content-MD5, no chunking, no 100-continue.
S3HeaderMap putHeaders(const QString& md5Base64)
{
    return {{"Content-md5", md5Base64.toLatin1()}, {"Transfer-Encoding", QByteArray()}, {"Expect", QByteArray()}};
}

}  // namespace

// Sends nothing: the store is not ready until init succeeds. The connection cache is made once
// here and passed to each S3Connection, which is how separate requests come to reuse open
// connections.
S3Store::S3Store(const QByteArray& accessKeyId, const QByteArray& secretKey, const QByteArray& bucket,
                 const S3Endpoint& endpoint)
    : accessKeyId_(accessKeyId),
      secretKey_(secretKey),
      bucket_(bucket),
      endpoint_(endpoint),
      connections_(std::make_shared<S3ConnectionCache>())
{
}

S3Store::~S3Store() = default;

std::shared_ptr<S3Store> makeS3Store(const QString& accessKeyId, const QString& secretKey, const QString& bucketName,
                                     const S3Endpoint& endpoint)
{
    return std::make_shared<S3Store>(accessKeyId.toLatin1(), secretKey.toLatin1(), bucketName.toLatin1(), endpoint);
}

// Both time limits are applied to each new connection object, so a change by setTimeouts takes
// effect with the next request.
std::unique_ptr<S3Connection> S3Store::connection() const
{
    auto made = std::make_unique<S3Connection>(accessKeyId_, secretKey_, endpoint_, connections_);
    made->setTimeouts(connectTimeout_, lowSpeedTime_);
    return made;
}

void S3Store::setTimeouts(long connectSeconds, long lowSpeedSeconds)
{
    connectTimeout_ = connectSeconds;
    lowSpeedTime_ = lowSpeedSeconds;
}

// The id "abc" gives the bucket "abc.tarvik". ready_ is left as it is, so this belongs before
// init: on a ready store init returns at once and would not create the newly named bucket.
void S3Store::setStoreId(const QString& storeId) { bucket_ = (storeId + QStringLiteral(".tarvik")).toLatin1(); }

// Buckets ------------------------------------------------------------------------

bool S3Store::createBucket(const QByteArray& name, bool* serverFailed)
{
    auto reply = connection()->createBucket(name, {{"Content-md5", QByteArray()}});
    if (reply->ok() || reply->errorCode == "BucketAlreadyOwnedByYou")
        return true;
    // Written only when the creation did not succeed, and it describes that request alone, not the
    // listing below. On success the caller's value stays, so callers initialise it.
    if (serverFailed)
        *serverFailed = reply->storeFailed();
    if (reply->errorCode == "BucketAlreadyExists") {
        // Some servers say so for a bucket of our own too: ours when we may
        // list it.
        auto page = connection()->listBucket(name, {}, {}, 1, {});
        if (page->ok())
            return true;
        page->logError("S3Store::createBucket " + QString::fromLatin1(name));
        return false;
    }
    reply->logError("S3Store::createBucket " + QString::fromLatin1(name));
    return false;
}

bool S3Store::init()
{
    if (ready_)
        return true;
    if (bucket_.isEmpty()) {
        log(QStringLiteral("S3Store::init, no store id"));
        return false;
    }
    // A failure leaves ready_ false, so a later init tries again.
    ready_ = createBucket(bucket_);
    return ready_;
}

// Tests the account by creating the bucket. Only a transport failure leads to another attempt; an
// HTTP answer, whatever its status, settles the result in the same round.
bool S3Store::probe()
{
    StoreFault::clear();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto reply = connection()->createBucket(bucket_, {{"Content-md5", QByteArray()}});
        if (reply->ok()) {
            // Made by the test: removed again.
            for (int removal = 0; removal < kAttempts && !deleteBucket(); ++removal)
                pauseMs(2);
            // True even if the bucket could not be removed again: creating it has already shown
            // what the probe asks.
            return true;
        }
        if (!reply->transportError.isEmpty()) {
            // Noted at each failed attempt, so the last reason is still there for the caller when
            // the loop runs out.
            StoreFault::note(QStringLiteral("The server could not be reached: ") +
                             QString::fromUtf8(reply->transportError));
            if (isTransferBlocked())
                return false;
            continue;
        }
        // The bucket exists: the account can use it when it is ours.
        if (createBucket(bucket_))
            return true;
        // Status and code come from the first creation reply, not from the createBucket call
        // above. A 403 with the code AccessDenied reads "(HTTP 403, AccessDenied)"; without a code
        // it is just "(HTTP 403)".
        StoreFault::note(QStringLiteral("The server refused the account (HTTP %1%2).")
                             .arg(reply->status)
                             .arg(reply->errorCode.isEmpty() ? QString()
                                                             : QStringLiteral(", ") + QString::fromUtf8(reply->errorCode)));
        return false;
    }
    return false;
}

bool S3Store::recheck()
{
    if (!isReady())
        return false;
    if (!failed_)
        return true;
    auto reply = connection()->listBucket(bucket_, QByteArray(), QByteArray(), 1, QByteArray());
    // The test is storeFailed, not ok: even an answer such as 403 or 404 shows that the server is
    // working again, and that is all failed_ stands for.
    if (!reply->storeFailed()) {
        failed_ = false;
        return true;
    }
    reply->logError("S3Store::recheck");
    return false;
}

bool S3Store::deleteBucket()
{
    auto reply = connection()->deleteBucket(bucket_);
    reply->logError("S3Store::deleteBucket");
    return reply->ok();
}

bool S3Store::listBuckets(StoreListener* listener)
{
    if (!listener)
        return false;
    auto reply = connection()->listAllMyBuckets();
    reply->logError("S3Store::listBuckets");
    if (!reply->ok())
        return false;
    reply->forEachBucket(*listener);
    return true;
}

// Objects ------------------------------------------------------------------------

bool S3Store::storeData(ISource* source, const QString& objectName, const QString& md5Base64)
{
    if (!source || !checkObjectName(objectName, "S3Store::storeData"))
        return false;
    // Name and Content-MD5 are two spellings of the same 16 bytes, so they are compared before
    // anything is sent. For empty content, the name d41d8cd98f00b204e9800998ecf8427e must come
    // with 1B2M2Y8AsgTpgAmY7PhCfg==.
    if (QString::fromLatin1(QByteArray::fromHex(objectName.toLatin1()).toBase64()) != md5Base64) {
        log("S3Store::storeData, the MD5 does not match the name:" + objectName);
        return false;
    }
    StoreFault::clear();
    try {
        const AWS::S3SrcObject object(source, objectName, md5Base64);
        auto reply = connection()->putObject(bucket_, objectName.toLatin1(), object, putHeaders(md5Base64));
        reply->logError("S3Store::storeData " + objectName);
        if (reply->ok())
            return true;
        // A request that broke off while transfer is blocked says nothing about the server, so it
        // neither raises failed_ nor notes a fault. Otherwise a 503 is noted as "S3 request
        // failed: HTTP 503", and the next recheck has to ask the server first.
        if (reply->storeFailed() && !isTransferBlocked()) {
            failed_ = true;
            StoreFault::note(QStringLiteral("S3 request failed: ") +
                             (reply->transportError.isEmpty() ? QStringLiteral("HTTP ") + QString::number(reply->status)
                                                              : QString::fromUtf8(reply->transportError)));
        } else if ((reply->status == 400 || reply->status == 413) && !isTransferBlocked()) {
            // 400 and 413 are answers about this object, so they are recorded as a refusal and
            // failed_ stays down. Other client errors, such as 403, are only logged.
            StoreFault::refuse(QStringLiteral("the S3 server refused the object: HTTP ") +
                               QString::number(reply->status) + ' ' + QString::fromUtf8(reply->errorCode));
        }
    } catch (const MorluxException& e) {
        log("S3Store::storeFile exception:" + numberText(e.code));
    }
    // Reached after an error reply and after an exception. The successful return and the early
    // refusals above do not close the source here.
    source->close();
    return false;
}

// failure is written only when a request was made and failed. For a null sink or an invalid name
// it keeps the caller's value.
bool S3Store::restoreInto(const QString& objectName, ISink* sink, FetchFailure* failure)
{
    if (!sink || !checkObjectName(objectName, "S3Store::restoreData"))
        return false;
    try {
        auto reply = connection()->getObject(bucket_, objectName.toLatin1(), {}, AWS::S3SinkObject(sink));
        if (reply->ok())
            return true;
        reply->logError("S3Store::restoreData " + objectName);
        log(QStringLiteral("restoreData, S3 request failed"));
        // The order matters: 404 is picked out first, then server failures such as 503. Of the
        // rest, a reply without transport error is an answer such as 403 (Refused); one with a
        // transport error that is not the server's doing leaves the body as the cause.
        if (failure)
            *failure = reply->notFound()               ? FetchFailure::Missing
                       : reply->storeFailed()          ? FetchFailure::Server
                       : reply->transportError.isEmpty() ? FetchFailure::Refused
                                                         : FetchFailure::Body;  // the sink refused what came
    } catch (const MorluxException& e) {
        log("S3Store::restoreData exception:" + numberText(e.code));
        if (failure)
            *failure = FetchFailure::Body;
    }
    return false;
}

bool S3Store::restoreData(const QString& objectName, ISink* sink) { return restoreInto(objectName, sink, nullptr); }

bool S3Store::restoreAttempts(const QString& objectName, const std::function<bool(FetchFailure*)>& attempt,
                              const std::function<void()>& onBlocked)
{
    // Cleared first because the returns for blocked transfer note nothing: after those,
    // RestoreFault holds no reason left over from an earlier restore.
    RestoreFault::clear();
    RetryPause pause{std::chrono::milliseconds(kRestorePauseMs)};
    RestoreFailure why = RestoreFailure::Mismatch;
    for (int tries = 0; tries < kAttempts; ++tries) {
        if (isTransferBlocked()) {
            onBlocked();
            return false;
        }
        FetchFailure failure = FetchFailure::None;
        if (attempt(&failure))
            return true;
        // Repeating cannot bring back an object the server says it does not have, so the loop ends
        // here with its own reason.
        if (failure == FetchFailure::Missing) {
            why = RestoreFailure::Missing;
            break;
        }
        const bool server = failure == FetchFailure::Server;
        // Mismatch covers Body and also None, where the download itself succeeded but the hash
        // differed. why is set anew on each round, so the last attempt decides what is noted.
        why = server || failure == FetchFailure::Refused ? RestoreFailure::Unreachable : RestoreFailure::Mismatch;
        // No wait follows the last attempt: ten attempts have at most nine waits between them. A
        // wait that returns false means transfer became blocked, which ends the restore without a
        // noted fault.
        if (tries + 1 < kAttempts && !pause.wait(server)) {
            onBlocked();
            return false;
        }
    }
    RestoreFault::note(why);
    // The text is the same for every reason; the actual one is in RestoreFault.
    log("S3Store::restoreFile FAILED, MD 5 mismatch:" + objectName);
    return false;
}

bool S3Store::restoreVerified(const QString& objectName, HashSinkSink* sink)
{
    if (!sink)
        return false;
    const auto attempt = [&](FetchFailure* failure) {
        // The result is ignored on purpose: the hash of what reached the sink decides, while
        // failure tells restoreAttempts how to go on.
        restoreInto(objectName, sink, failure);
        const bool ok = sink->finish() && sink->md5Hex() == objectName;
        // One sink serves all attempts, so it is closed after each and must be able to start over
        // with an empty hash. Without that, bytes of a failed attempt would count towards the
        // next.
        sink->close();
        return ok;
    };
    return restoreAttempts(objectName, attempt, [&] {
        log(QStringLiteral("Break out, file not restored"));
        // May follow the close of a failed attempt, or come before any attempt at all, so the sink
        // has to bear both.
        sink->close();
    });
}

bool S3Store::restoreFile(const QString& objectName, const QString& localPath)
{
    if (!checkObjectName(objectName, "S3Store::restoreFile") || !ensureParentDir(localPath))
        return false;
    const auto attempt = [&](FetchFailure* failure) {
        // A new chain and FileSink for each attempt start both hash and file afresh. Only a true
        // result vouches for what is at localPath.
        HashSinkSink chain(std::make_unique<FileSink>(localPath));
        restoreInto(objectName, &chain, failure);
        const bool ok = chain.md5Hex() == objectName;
        chain.close();
        return ok;
    };
    // Nothing to do when blocked: each attempt closes its own chain before it returns.
    return restoreAttempts(objectName, attempt, [] {});
}

// Takes the key as it is, without a name check, because the mass deletions pass on keys just as
// the server listed them. deleteFile checks the name first.
bool S3Store::deleteObject(const QByteArray& key)
{
    RetryPause pause;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (isTransferBlocked())
            return false;
        auto reply = connection()->deleteObject(bucket_, key);
        // A missing object counts as deleted.
        if (reply->ok() || reply->notFound())
            return true;
        reply->logError("S3Store::deleteObject " + QString::fromLatin1(key));
        if (attempt + 1 < kAttempts && !pause.wait(reply->storeFailed()))
            return false;
    }
    return false;
}

bool S3Store::deleteFile(const QString& objectName)
{
    return checkObjectName(objectName, "S3Store::deleteFile") && deleteObject(objectName.toLatin1());
}

// Listings -----------------------------------------------------------------------

std::unique_ptr<AWS::ListBucketResponse> S3Store::listPage(const QByteArray& marker, int maxKeys)
{
    auto page = connection()->listBucket(bucket_, {}, marker, maxKeys, {});
    page->logError("S3Store::listPage");
    return page;
}

// handle must see to it that the listener's marker moves on, since an unchanged marker after a
// page makes the walk fail. A walk ended by the listener or by handle counts as success.
bool S3Store::walkPages(StoreListener* listener, int pageKeys,
                        const std::function<bool(const AWS::ListBucketResponse&)>& handle)
{
    if (!listener)
        return false;
    while (!listener->stop()) {
        const QByteArray marker = listener->marker();
        auto page = listPage(marker, pageKeys);
        if (!page->ok())
            return false;
        // The end is recognised by an empty page, not by isTruncated, which costs one more
        // request: 2500 objects in pages of 1000 take four, the last of them empty.
        if (page->objects.empty())
            return true;
        if (!handle(*page))
            return true;
        // A server that ignores the marker would serve the same page forever.
        if (listener->marker() == marker)
            return false;
    }
    return true;
}

bool S3Store::listObjects(StoreListener* listener)
{
    return walkPages(listener, kListPageKeys, [&](const AWS::ListBucketResponse& page) {
        // Nothing here calls setMarker, so the listener has to advance its own marker as it
        // receives the keys.
        page.forEachObject(*listener);
        return true;
    });
}

bool S3Store::deleteAllObjects(StoreListener* listener)
{
    int64_t handled = 0;
    const bool ok = walkPages(listener, kDeletePageKeys, [&](const AWS::ListBucketResponse& page) {
        for (const AWS::S3ObjectEntry& entry : page.objects) {
            // The result is not used: onObject and the count follow for each key gone through, so
            // an object that resists deletion does not hold up the walk. The returned value speaks
            // for the listing, not for the single deletions.
            deleteObject(entry.key);
            listener->onObject(entry.key);
            ++handled;
            // Asked after each object, so a stop takes effect within a page, which may hold
            // thousands of keys.
            if (listener->stop())
                return false;
        }
        return true;
    });
    log("Deleted:" + numberText(handled));
    return ok;
}

namespace {

// A listed object's ETag is the MD5 of its bytes when it was sent in one
// piece (an upload in parts has a '-' in it and tells nothing), so an object
// that no longer matches its name shows without reading it.
void reportObjectCheck(const AWS::S3ObjectEntry& entry, OrphanListener* listener)
{
    if (!listener->checksObjects() || !isObjectName(QString::fromLatin1(entry.key)))
        return;
    QByteArray tag = entry.eTag;
    // Takes off the quotes S3 puts around an ETag: 34 characters become 32. The size test keeps a
    // lone quote, which both starts and ends the tag, from giving a negative length.
    if (tag.size() >= 2 && tag.startsWith('"') && tag.endsWith('"'))
        tag = tag.mid(1, tag.size() - 2);
    tag = tag.toLower();
    // A tag that is no digest leads to no report, rather than to a false alarm about the object.
    if (isHexDigest(QString::fromLatin1(tag)))
        listener->onObjectChecked(entry.key, tag == entry.key);
}

}  // namespace

bool S3Store::deleteOrphans(OrphanListener* listener)
{
    int64_t deleted = 0;
    const bool ok = walkPages(listener, kListPageKeys, [&](const AWS::ListBucketResponse& page) {
        for (const AWS::S3ObjectEntry& entry : page.objects) {
            reportObjectCheck(entry, listener);
            // deleteObject runs only for keys the listener calls orphans, and only deletions that
            // succeeded are counted.
            if (listener->isOrphan(entry.key) && deleteObject(entry.key))
                ++deleted;
            if (listener->stop())
                return false;
        }
        // onObject is not called in this walk, so the marker is moved here; otherwise walkPages
        // would take the page for a repeated one. back() is valid because walkPages never hands
        // over an empty page. A stop inside the page returns earlier and leaves the marker before
        // that page.
        listener->setMarker(page.objects.back().key);
        return true;
    });
    log("Orphan Count=" + numberText(deleted));
    return ok;
}

bool S3Store::isEmpty()
{
    EmptyStoreDetector detector;
    // listObjects also answers true when its listener ends the walk, so its result alone does not
    // mean that the whole bucket was read.
    const bool listed = listObjects(&detector);
    // A listing cut short by the pause or stop flags proves nothing.
    return listed && detector.isEmpty() && !isTransferBlocked();
}

// Store information -----------------------------------------------------------------

StoreInfo S3Store::readStoreInfo(const QString& accountKey)
{
    const QByteArray location = storeInfoLocation(accountKey).toLatin1();
    // One entry per copy, in copy order: nullopt for a copy the server says is not there, empty
    // bytes for one that could not be read, else its content. Replies of 404, 503 and 200 give
    // nullopt, empty bytes and the third copy's text.
    std::vector<std::optional<QByteArray>> copies;
    for (int copy = 0; copy < kStoreInfoCopies; ++copy) {
        TextSink text;
        auto reply = connection()->getObject(location, storeInfoCopyName(copy).toLatin1(), {},
                                             AWS::S3SinkObject(&text));
        if (reply->ok()) {
            copies.push_back(text.bytes());
        } else if (reply->notFound()) {
            copies.push_back(std::nullopt);
        } else {
            // There may be a copy we could not read: never taken for "none".
            reply->logError("S3Store::readStoreInfo");
            copies.push_back(QByteArray());
        }
    }
    try {
        return chooseStoreInfo(copies);
    } catch (const MorluxException&) {
        log(QStringLiteral("Failed to get store info.."));
        // Passed on so that the caller can tell a record that could not be read from an empty one,
        // which means that none exists.
        throw;
    }
}

bool S3Store::saveStoreInfoCopy(const QString& accountKey, const StoreInfo& record, int copy, bool* serverFailed)
{
    const QByteArray location = storeInfoLocation(accountKey).toLatin1();
    // Runs before every write, which does no harm: createBucket also answers true for a bucket
    // that is already ours.
    if (!createBucket(location, serverFailed))
        return false;
    try {
        const QByteArray bytes = record.toBytes();
        TextSource text(bytes);
        const QString md5 = md5Base64(bytes);
        // Only the Base64 form is given to check the bytes against, as this key comes from
        // storeInfoCopyName and not from the content's hash.
        auto reply = connection()->putObject(location, storeInfoCopyName(copy).toLatin1(),
                                             AWS::S3SrcObject(&text, QString(), md5), putHeaders(md5));
        reply->logError("S3Store::saveStoreInfo");
        if (serverFailed)
            *serverFailed = reply->storeFailed();
        return reply->ok();
    } catch (const MorluxException& e) {
        log("S3Store::storeFile exception:" + numberText(e.code));
    }
    return false;
}

bool S3Store::saveStoreInfo(const QString& accountKey, const StoreInfo& record)
{
    if (!record.survivesTextForm()) {
        log(QStringLiteral("S3Store::saveStoreInfo, a field holds white space; not saved"));
        return false;
    }
    // One written copy is enough for success, since reading takes the first valid one.
    bool any = false;
    for (int copy = 0; copy < kStoreInfoCopies; ++copy) {
        // Made anew for each copy, so waits that grew long over one copy do not carry over to the
        // next.
        RetryPause pause;
        for (int attempt = 0; attempt < kAttempts && !isTransferBlocked(); ++attempt) {
            bool serverFailed = false;
            if (saveStoreInfoCopy(accountKey, record, copy, &serverFailed)) {
                any = true;
                break;
            }
            // Leaves only this copy's attempts; while transfer stays blocked, the loop condition
            // then skips the remaining copies too.
            if (attempt + 1 < kAttempts && !pause.wait(serverFailed))
                break;
        }
    }
    return any;
}

bool S3Store::deleteStoreInfo(const QString& accountKey)
{
    const QByteArray location = storeInfoLocation(accountKey).toLatin1();
    // The copies go first because S3 refuses to delete a bucket that still holds objects. A copy
    // that could not be deleted does not end the work; it shows in the result of the bucket's
    // deletion.
    for (int copy = 0; copy < kStoreInfoCopies; ++copy) {
        RetryPause pause;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            auto reply = connection()->deleteObject(location, storeInfoCopyName(copy).toLatin1());
            if (reply->ok() || reply->notFound())
                break;
            reply->logError("S3Store::deleteStoreInfo");
            if (attempt + 1 < kAttempts && !pause.wait(reply->storeFailed()))
                break;
        }
    }
    auto reply = connection()->deleteBucket(location);
    reply->logError("S3Store::deleteStoreInfo");
    // A missing bucket counts as deleted, so the call can be repeated after a partial success.
    return reply->ok() || reply->notFound();
}

int32_t S3Store::storeInfoExists(const QString& accountKey)
{
    // Asks for one key at most, as only the status matters: an empty bucket answers with success
    // too and gives 1.
    auto page = connection()->listBucket(storeInfoLocation(accountKey).toLatin1(), {}, {}, 1, {});
    if (page->ok())
        return 1;
    if (page->notFound())
        return 2;
    page->logError("S3Store::storeInfoExists");
    return 0;
}
