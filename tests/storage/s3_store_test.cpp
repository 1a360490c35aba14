// The S3 store against a real S3 server (s3rver on loopback): objects,
// listings with paging, deletion, the store-information copies, missing and
// damaged objects, and the pause flag in the middle of a transfer.

#include "foundation/MorluxException.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/FileSource.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/ObjectDigest.h"
#include "foundation/streams/TextStreams.h"
#include "storage/S3Connection.h"
#include "storage/S3Store.h"
#include "storage/StoreFault.h"
#include "storage/StoreListener.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/storage/FileUploadSupport.h"
#include "tests/support/FaultProxy.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/S3rverProcess.h"
#include "tests/support/SmbServer.h"
#include "tests/support/TempMachineRoot.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QUuid>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

namespace {

S3rverProcess* server = nullptr;

// Remembers what the orphan walk said of each object it checked; deletes nothing.
class ObjectChecks : public OrphanListener {
public:
    bool isOrphan(const QByteArray&) override { return false; }
    bool checksObjects() const override { return true; }
    void onObjectChecked(const QByteArray& name, bool intact) override { seen[name] = intact; }
    std::map<QByteArray, bool> seen;
};

// Gives its bytes in small pieces; after `pauseAfter` bytes it sets the pause
// flag, as a pause command arriving in the middle of an upload does.
class PausingSource : public TextSource {
public:
    PausingSource(const QByteArray& bytes, int64_t pauseAfter) : TextSource(bytes), pauseAfter_(pauseAfter) {}
    int64_t read(char* buffer, int64_t length) override
    {
        const int64_t n = TextSource::read(buffer, std::min<int64_t>(length, 16384));
        given_ += n;
        if (given_ >= pauseAfter_)
            engineState().pause = true;
        return n;
    }

private:
    int64_t pauseAfter_;
    int64_t given_ = 0;
};

// Sets the pause flag once `after` bytes were written to it.
class PausingSink : public TextSink {
public:
    explicit PausingSink(int64_t after) : after_(after) {}
    int64_t write(const char* data, int64_t length) override
    {
        const int64_t n = TextSink::write(data, length);
        if (bytes().size() >= after_)
            engineState().pause = true;
        return n;
    }

private:
    int64_t after_;
};

class S3StoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new S3rverProcess; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (!server->available())
            GTEST_SKIP() << server->whyNot().toStdString();
        engineState().pause = false;
        engineState().stop = false;
        storeId = newStoreId();
        ASSERT_TRUE(writeStoreId(storeId));
        store = makeStore();
        ASSERT_TRUE(store->init());
    }
    void TearDown() override { engineState().pause = false; }

    std::shared_ptr<S3Store> makeStore() const
    {
        return makeS3Store(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, storeId + ".tarvik", endpoint());
    }
    static S3Endpoint endpoint() { return *S3Endpoint::parse(server->hostSetting()); }
    static S3Connection connection()
    {
        return S3Connection(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, endpoint());
    }

    bool put(const QByteArray& bytes)
    {
        TextSource source(bytes);
        return store->storeData(&source, md5Hex(bytes), md5Base64(bytes));
    }
    std::optional<QByteArray> get(const QString& name)
    {
        auto* text = new TextSink;
        HashSinkSink chain{std::unique_ptr<ISink>(text)};
        if (!store->restoreVerified(name, &chain))
            return std::nullopt;
        return text->bytes();
    }
    // The file's stored-object bytes, made here with the store's cipher.
    QByteArray storedForm(const QString& path)
    {
        EncryptDeflateSource source(std::make_unique<FileSource>(path), store->cipher());
        TextSink bytes;
        source.pumpTo(bytes);
        return bytes.bytes();
    }
    std::set<QByteArray> keys()
    {
        KeyCollector all;
        EXPECT_TRUE(store->listObjects(&all));
        return all.keys;
    }

    TempMachineRoot root;
    QString storeId;
    std::shared_ptr<S3Store> store;
};

TEST_F(S3StoreTest, StoresRestoresVerifiedAndDeletes)
{
    const QByteArray bytes = randomBytes(300000, 7);
    const QString name = md5Hex(bytes);
    ASSERT_TRUE(put(bytes));
    EXPECT_EQ(get(name), bytes);

    QTemporaryDir local;
    EXPECT_TRUE(store->restoreFile(name, local.path() + "/deep/copy"));
    EXPECT_EQ(readFileBytes(local.path() + "/deep/copy"), bytes);

    // Files through the stored-object chain, restored and opened again.
    const QString empty = local.path() + "/empty.txt";
    writeFileBytes(empty, QByteArray());
    const ObjectDigest emptyDigest = digestEncrypted(empty, *store->cipher());
    ASSERT_TRUE(store->storeFile(empty, emptyDigest.md5Hex, emptyDigest.md5Base64, emptyDigest.storedSize, nullptr));
    ASSERT_TRUE(store->restoreFile(emptyDigest.md5Hex, local.path() + "/object"));
    EXPECT_EQ(readFileBytes(local.path() + "/object"), storedForm(empty));
    ASSERT_TRUE(store->deleteFile(emptyDigest.md5Hex));
    const QString file = local.path() + "/file.txt";
    writeFileBytes(file, compressibleBytes(200000, 3));
    const ObjectDigest digest = digestEncrypted(file, *store->cipher());
    ASSERT_TRUE(store->storeFile(file, digest.md5Hex, digest.md5Base64, digest.storedSize, nullptr));
    ASSERT_TRUE(store->restoreFile(digest.md5Hex, local.path() + "/object"));
    EXPECT_EQ(readFileBytes(local.path() + "/object"), storedForm(file));

    EXPECT_EQ(keys(), (std::set<QByteArray>{name.toLatin1(), digest.md5Hex.toLatin1()}));
    EXPECT_TRUE(store->deleteFile(name));
    EXPECT_FALSE(get(name));
    EXPECT_TRUE(store->deleteFile(name)) << "a missing object counts as deleted";
    EXPECT_EQ(keys(), std::set<QByteArray>{digest.md5Hex.toLatin1()});

    // A second store object on the same bucket (another process, a later
    // run) finds it ready although the server says it exists.
    auto again = makeStore();
    EXPECT_TRUE(again->init());
    EXPECT_TRUE(again->isReady());
    StoreListener buckets;
    EXPECT_TRUE(store->listBuckets(&buckets));
}

// What a digest pass kept, in memory or in the machine's data folder, goes up
// as the object without compressing the file again.
TEST_F(S3StoreTest, KeptDigestBytesAreUploadedAsTheObject)
{
    uploadtest::expectStoredFromKeptBytes(*store, root.path("/home/user/file.bin"),
                                          [&](const QString& name) { return get(name); });
}

TEST_F(S3StoreTest, MissingDamagedAndMisnamedObjectsFail)
{
    const QByteArray bytes = randomBytes(50000, 11);
    const QString name = md5Hex(bytes);

    // Missing: the attempts end at the first "no such key".
    TextSink sink;
    EXPECT_FALSE(store->restoreData(name, &sink));
    EXPECT_TRUE(sink.bytes().isEmpty()) << "the error document reached the sink";
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(get(name));
    EXPECT_LT(timer.elapsed(), 500);
    QTemporaryDir local;
    EXPECT_FALSE(store->restoreFile(name, local.path() + "/x"));

    // The server does not check Content-MD5; the store never sends bytes
    // whose MD5 is not the name (a small body is checked before the request).
    TextSource other(randomBytes(50000, 12));
    EXPECT_FALSE(store->storeData(&other, name, md5Base64(bytes)));
    EXPECT_TRUE(keys().empty());

    // Damaged on the server: ten downloads, then false.
    const QByteArray damaged = randomBytes(50000, 13);
    TextSource source(damaged);
    ASSERT_TRUE(connection().putObject(store->bucket(), name.toLatin1(), AWS::S3SrcObject(&source))->ok());
    EXPECT_FALSE(get(name));
    EXPECT_FALSE(store->restoreFile(name, local.path() + "/y"));

    // The orphan walk tells the damaged object from an intact one by the
    // listed ETag, without reading either.
    const QByteArray intact = randomBytes(20000, 14);
    ASSERT_TRUE(put(intact));
    ObjectChecks checks;
    ASSERT_TRUE(store->deleteOrphans(&checks));
    const std::map<QByteArray, bool> expected{{name.toLatin1(), false}, {md5Hex(intact).toLatin1(), true}};
    EXPECT_EQ(checks.seen, expected);
}

// A source whose read fails, as a file that cannot be read does.
class FailingSource : public TextSource {
public:
    using TextSource::TextSource;
    int64_t read(char*, int64_t) override { throw MorluxException("read failed", 5); }
};

// A failed upload says whether the endpoint failed or the object did: an
// endpoint that cannot be reached or answers with a server error leaves a
// note; bytes other than announced, a source that cannot be read and a
// refusal of the request itself leave none, nor does a success.
TEST_F(S3StoreTest, AFailureOfTheStoreIsToldFromOneOfTheObject)
{
    const QByteArray bytes = randomBytes(3000, 21);
    const QByteArray large = randomBytes(300000, 22);
    LoopbackListener unavailable(LoopbackListener::Mode::Answer,
                                 "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    LoopbackListener refusing(LoopbackListener::Mode::Answer,
                              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    const auto storeAt = [&](const QByteArray& host) {
        return makeS3Store(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, storeId + ".tarvik",
                           *S3Endpoint::parse(QString::fromLatin1(host)));
    };
    const auto nobody = storeAt("http://127.0.0.1:" + QByteArray::number(freeLoopbackPort()));
    const auto serverError = storeAt(unavailable.hostSetting());
    const auto badRequest = storeAt(refusing.hostSetting());

    struct Case {
        const char* what;
        S3Store* target;
        QByteArray given;    // what the source gives
        QByteArray claimed;  // what the name and MD5 are of
        bool unreadable;
        bool storeFault;
    };
    const Case cases[] = {
        {"nobody listens", nobody.get(), bytes, bytes, false, true},
        {"server error", serverError.get(), bytes, bytes, false, true},
        {"request refused", badRequest.get(), bytes, bytes, false, false},
        {"other bytes, small", store.get(), randomBytes(3000, 23), bytes, false, false},
        {"other bytes, large", store.get(), randomBytes(300000, 24), large, false, false},
        {"unreadable source", store.get(), bytes, bytes, true, false},
        {"stored", store.get(), bytes, bytes, false, false},
    };
    for (const Case& c : cases) {
        StoreFault::note("left by an earlier write");
        TextSource readable(c.given);
        FailingSource unreadable(c.given);
        ISource* source = c.unreadable ? static_cast<ISource*>(&unreadable) : &readable;
        const bool stored = c.target->storeData(source, md5Hex(c.claimed), md5Base64(c.claimed));
        EXPECT_EQ(stored, std::string(c.what) == "stored") << c.what;
        EXPECT_EQ(StoreFault::last().has_value(), c.storeFault) << c.what;
    }
}

TEST_F(S3StoreTest, ListsInPagesBeyondAThousandKeysAndDeletesAll)
{
    constexpr int kObjects = 1050;
    std::vector<std::future<int>> writers;
    for (int t = 0; t < 8; ++t)
        writers.push_back(std::async(std::launch::async, [this, t] {
            int stored = 0;
            for (int i = t; i < kObjects; i += 8)
                stored += put(QByteArray::number(i) + " object") ? 1 : 0;
            return stored;
        }));
    int stored = 0;
    for (auto& writer : writers)
        stored += writer.get();
    ASSERT_EQ(stored, kObjects);

    std::set<QByteArray> expected;
    for (int i = 0; i < kObjects; ++i)
        expected.insert(md5Hex(QByteArray::number(i) + " object").toLatin1());
    KeyCollector all;
    EXPECT_TRUE(store->listObjects(&all));
    EXPECT_EQ(all.count(), kObjects);
    EXPECT_EQ(all.keys, expected);
    EXPECT_FALSE(store->isEmpty());

    StoreListener deleted;
    EXPECT_TRUE(store->deleteAllObjects(&deleted));
    EXPECT_EQ(deleted.count(), kObjects);
    EXPECT_TRUE(store->isEmpty());
    EXPECT_TRUE(keys().empty());
    // With the store paused a listing proves nothing.
    engineState().pause = true;
    EXPECT_FALSE(store->isEmpty());
    EXPECT_FALSE(store->deleteFile(md5Hex("x")));
}

TEST_F(S3StoreTest, StoreInformationCopiesAreWrittenReadAndDeleted)
{
    const QString account = "account-" + storeId;
    EXPECT_EQ(store->storeInfoExists(account), 2);
    EXPECT_TRUE(store->readStoreInfo(account).isEmpty()) << "no copy: an empty record";

    StoreInfo record;
    record.storeId = storeId;
    record.catalogToken = md5Hex("catalog");
    record.optionsToken = md5Hex("options");
    record.hostName = "backup-host";
    record.catalogSize = 12345;
    ASSERT_TRUE(store->saveStoreInfo(account, record));
    EXPECT_EQ(store->storeInfoExists(account), 1);
    StoreInfo read = store->readStoreInfo(account);
    record.checksum = record.computedChecksum();
    EXPECT_EQ(read, record);

    // A damaged first copy: the second is taken as it stands, nothing of the
    // first leaks into it.
    const QByteArray location = storeInfoLocation(account).toLatin1();
    auto overwrite = [&](int copy, const QByteArray& text) {
        TextSource source(text);
        return connection().putObject(location, storeInfoCopyName(copy).toLatin1(), AWS::S3SrcObject(&source))->ok();
    };
    ASSERT_TRUE(overwrite(0, QByteArray(record.toBytes()).replace("backup-host", "other-host").replace("12345", "999")
                                 .replace(record.computedChecksum().toLatin1(), md5Hex("x").toLatin1())));
    EXPECT_EQ(store->readStoreInfo(account), record);
    ASSERT_TRUE(overwrite(1, "garbage"));
    ASSERT_TRUE(overwrite(2, ""));
    EXPECT_THROW(store->readStoreInfo(account), MorluxException);

    EXPECT_TRUE(store->deleteStoreInfo(account));
    EXPECT_EQ(store->storeInfoExists(account), 2);
    EXPECT_TRUE(store->readStoreInfo(account).isEmpty());

    // A host name with white space would not read back: refused.
    record.hostName = "my host";
    EXPECT_FALSE(store->saveStoreInfo(account, record));
    EXPECT_EQ(store->storeInfoExists(account), 2);
}

TEST_F(S3StoreTest, PauseEndsATransferMidwayAndResumeStoresIt)
{
    const QByteArray bytes = randomBytes(6 * 1024 * 1024, 21);
    const QString name = md5Hex(bytes);
    {
        PausingSource source(bytes, 2 * 1024 * 1024);
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(store->storeData(&source, name, md5Base64(bytes)));
        EXPECT_LT(timer.elapsed(), 1000);
    }
    EXPECT_TRUE(engineState().pause);
    engineState().pause = false;
    // s3rver keeps what an aborted upload sent as a file of the bucket (a
    // real S3 server keeps nothing): whatever is there must not pass as the
    // object.
    EXPECT_FALSE(get(name)) << "a paused upload left a whole object";
    ASSERT_TRUE(put(bytes));
    EXPECT_EQ(keys(), std::set<QByteArray>{name.toLatin1()});

    // The same for a download: paused midway it fails, resumed it completes.
    PausingSink partial(1024 * 1024);
    EXPECT_FALSE(store->restoreData(name, &partial));
    EXPECT_LT(partial.bytes().size(), bytes.size());
    engineState().pause = false;
    EXPECT_EQ(get(name), bytes);
}

// Every S3 operation that retries outlasts two seconds of server errors on
// its request; a missing object still ends a restore at once.
TEST_F(S3StoreTest, RetriedOperationsOutlastSecondsOfServerErrors)
{
    FaultProxy proxy(server->port());
    ASSERT_GT(proxy.port(), 0);
    const auto through = makeS3Store(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, storeId + ".tarvik",
                                     *S3Endpoint::parse(QString::fromLatin1(proxy.hostSetting())));
    const QByteArray bytes = randomBytes(200000, 31);
    const QString name = md5Hex(bytes);
    ASSERT_TRUE(put(bytes));
    const QString account = "account-" + storeId;
    StoreInfo record;
    record.storeId = storeId;
    record.catalogToken = md5Hex("catalog");
    record.optionsToken = md5Hex("options");
    record.hostName = "backup-host";
    const QByteArray bucket = (storeId + ".tarvik").toLatin1();
    const QByteArray copy0 = storeInfoCopyName(0).toLatin1();

    struct Case {
        const char* what;
        QByteArray method;
        QByteArray pathEnd;
        std::function<bool()> run;
        std::function<bool()> done;  // the store shows the operation's effect
    };
    const Case cases[] = {
        {"a verified restore", "GET", "/" + bucket + "/" + name.toLatin1(),
         [&] {
             auto* text = new TextSink;
             HashSinkSink chain{std::unique_ptr<ISink>(text)};
             return through->restoreVerified(name, &chain) && text->bytes() == bytes;
         },
         [] { return true; }},
        {"a store-information write", "PUT", "/" + copy0,
         [&] { return through->saveStoreInfo(account, record); },
         [&] {
             TextSink text;
             return connection()
                 .getObject(storeInfoLocation(account).toLatin1(), copy0, {}, AWS::S3SinkObject(&text))
                 ->ok();
         }},
        {"a deletion", "DELETE", "/" + bucket + "/" + name.toLatin1(), [&] { return through->deleteFile(name); },
         [&] { return keys().empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int failedBefore = proxy.failedAnswers();
        const int passedBefore = proxy.passedOn();
        proxy.fail(c.method, c.pathEnd, std::chrono::seconds(2));
        EXPECT_TRUE(c.run());
        EXPECT_GT(proxy.failedAnswers(), failedBefore) << "the server error never came";
        EXPECT_GT(proxy.passedOn(), passedBefore) << "no attempt came after the server errors";
        EXPECT_TRUE(c.done());
    }
    proxy.fail({}, {}, {});

    // A missing object is not waited for.
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(get(md5Hex("never stored")));
    EXPECT_LT(timer.elapsed(), 5000);
}

// A pause ends a restore's wait after server errors at once, however long
// the wait was to be.
TEST_F(S3StoreTest, APauseEndsTheWaitAfterServerErrorsAtOnce)
{
    FaultProxy proxy(server->port());
    ASSERT_GT(proxy.port(), 0);
    const auto through = makeS3Store(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, storeId + ".tarvik",
                                     *S3Endpoint::parse(QString::fromLatin1(proxy.hostSetting())));
    const QByteArray bytes = randomBytes(1000, 32);
    const QString name = md5Hex(bytes);
    ASSERT_TRUE(put(bytes));
    proxy.fail("GET", "/" + name.toLatin1(), std::chrono::minutes(10));

    std::atomic<int64_t> pausedAt{-1};
    QElapsedTimer clock;
    clock.start();
    std::thread pauser([&] {
        // After the seventh error the wait is five seconds.
        while (proxy.failedAnswers() < 7 && clock.elapsed() < 600000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pausedAt = clock.elapsed();
        engineState().pause = true;
    });
    auto* text = new TextSink;
    HashSinkSink chain{std::unique_ptr<ISink>(text)};
    EXPECT_FALSE(through->restoreVerified(name, &chain));
    const int64_t ended = clock.elapsed();
    pauser.join();
    ASSERT_GE(proxy.failedAnswers(), 7) << "the restore gave up before the seventh server error";
    EXPECT_LT(ended - pausedAt, 2500) << "the wait went on after the pause";
}

TEST_F(S3StoreTest, ProbeLeavesTheAccountAsItFoundIt)
{
    auto fresh = makeS3Store(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, newStoreId() + ".tarvik",
                             endpoint());
    EXPECT_TRUE(fresh->probe());
    KeyCollector none;
    EXPECT_FALSE(fresh->listObjects(&none)) << "the probe's bucket stayed";

    ASSERT_TRUE(put("kept"));
    EXPECT_TRUE(store->probe());
    EXPECT_EQ(keys(), std::set<QByteArray>{md5Hex("kept").toLatin1()});
}

}  // namespace
