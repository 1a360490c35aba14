// The S3 client without a server: the signature of the published examples,
// the request date under another locale, the endpoint setting, the replies,
// and, through a capture listener on loopback, the signature, headers and
// bytes of what a request really sends; error statuses and stalled peers.

#include "foundation/MorluxException.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "storage/S3Config.h"
#include "storage/S3Connection.h"
#include "storage/S3Responses.h"
#include "storage/S3Store.h"
#include "storage/StoreListener.h"
#include "tests/support/LoopbackListener.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <clocale>
#include <future>

namespace {

const QByteArray kExampleKeyId = "AKIAIOSFODNN7EXAMPLE";
const QByteArray kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

QString hexOf(const QByteArray& bytes) { return md5Hex(bytes); }

S3Endpoint endpointOf(const LoopbackListener& listener)
{
    return *S3Endpoint::parse(QString::fromLatin1(listener.hostSetting()));
}

// The signature of a captured request, computed here from what arrived.
QByteArray recomputedSignature(const LoopbackListener::Request& request, const QByteArray& secret)
{
    const QByteArray text = request.method + '\n' + request.header("content-md5") + '\n' +
        request.header("content-type") + '\n' + request.header("date") + '\n' + request.path();
    return QMessageAuthenticationCode::hash(text, secret, QCryptographicHash::Sha1).toBase64();
}

// Sets a flag of the engine's gate for the scope of a test.
class GateFlag {
public:
    explicit GateFlag(std::atomic<bool>& flag) : flag_(flag) {}
    ~GateFlag() { flag_ = false; }
    void set() { flag_ = true; }

private:
    std::atomic<bool>& flag_;
};

TEST(S3Signing, PublishedExamplesSignToTheirKnownValues)
{
    const QByteArray get = S3Config::stringToSign("GET", "johnsmith", "photos/puppy.jpg", {},
                                                  {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}});
    EXPECT_EQ(get, "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg");
    EXPECT_EQ(S3Config::signature(kExampleSecret, get), "bWq2s1WEIj+Ydj0vQ697zp+IXMU=");

    const QByteArray put = S3Config::stringToSign(
        "PUT", "johnsmith", "photos/puppy.jpg", {},
        {{"Content-Type", "image/jpeg"}, {"Content-Length", "94328"}, {"Date", "Tue, 27 Mar 2007 21:15:45 +0000"}});
    EXPECT_EQ(S3Config::signature(kExampleSecret, put), "MyyxeRY7whkBe+bq8fHCL/2kKUg=");
}

TEST(S3Signing, CanonicalStringTakesThreeHeadersAndOnlySubResources)
{
    struct Case {
        S3HeaderMap headers;
        S3Query query;
        QByteArray bucket, key, expected;
    };
    const std::vector<Case> cases = {
        // Header names in any case, values trimmed, other headers ignored.
        {{{"Content-md5", " abc== "}, {"CONTENT-TYPE", "binary"}, {"date", "D"}, {"Host", "h"}, {"Expect", ""}},
         {},
         "b",
         "k",
         "PUT\nabc==\nbinary\nD\n/b/k"},
        // The service root, and list parameters never signed.
        {{{"Date", "D"}}, {{"marker", "m"}, {"max-keys", "1000"}}, "", "", "PUT\n\n\nD\n/"},
        {{{"Date", "D"}}, {{"acl", ""}, {"prefix", "p"}}, "b", "", "PUT\n\n\nD\n/b?acl"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S3Config::stringToSign("PUT", c.bucket, c.key, c.query, c.headers), c.expected);
    // Zero bytes in the digest still give all 20 bytes.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(S3Config::signature("k", QByteArray::number(i)).size(), 28);
}

TEST(S3Signing, DateHasEnglishNamesUnderAnotherLocale)
{
    // A German locale made for the test (the system may have none).
    QTemporaryDir locales;
    QProcess localedef;
    localedef.start("localedef", {"-i", "de_DE", "-f", "UTF-8", locales.path() + "/de_DE.UTF-8"});
    localedef.waitForFinished(60000);
    ::setenv("LOCPATH", locales.path().toLocal8Bit().constData(), 1);
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    ::unsetenv("LOCPATH");
    if (!set)
        GTEST_SKIP() << "no German locale could be made (localedef and the locales package are needed)";
    std::tm december{};
    december.tm_mon = 11;
    december.tm_wday = 4;
    char localName[64];
    std::strftime(localName, sizeof localName, "%a %b", &december);

    const std::time_t when = 1797500000;  // Thu, 17 Dec 2026 09:33:20 UTC
    const QByteArray date = S3Config::httpDate(when);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(QByteArray(localName), "Do Dez") << "the German locale is active";
    EXPECT_EQ(date, "Thu, 17 Dec 2026 09:33:20 +0000");
    EXPECT_TRUE(QRegularExpression("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                   "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d \\+0000$")
                    .match(QString::fromLatin1(S3Config::httpDate()))
                    .hasMatch());
}

TEST(S3Endpoint, SettingGivesSchemeHostAndPortOrIsRefused)
{
    struct Case {
        QString setting;
        bool valid;
        QByteArray scheme, host;
        int port;
    };
    const std::vector<Case> cases = {
        {"s3.amazonaws.com", true, "https", "s3.amazonaws.com", 443},
        {"S3.Example.com:8443", true, "https", "s3.example.com", 8443},
        {"http://127.0.0.1:4568", true, "http", "127.0.0.1", 4568},
        {"http://storage.local/", true, "http", "storage.local", 80},
        {"https://[::1]:9000", true, "https", "[::1]", 9000},
        {"  store.example  ", true, "https", "store.example", 443},
        {"my host.example", false, {}, {}, 0},
        {"host\texample", false, {}, {}, 0},
        {"host.example\n", true, "https", "host.example", 443},  // only the ends are trimmed
        {"ftp://host", false, {}, {}, 0},
        {"http://user@host", false, {}, {}, 0},
        {"http://host/path", false, {}, {}, 0},
        {"host:0", false, {}, {}, 0},
        {"host:70000", false, {}, {}, 0},
        {"host:port", false, {}, {}, 0},
        {"::1", false, {}, {}, 0},
        {"", false, {}, {}, 0},
        {"bad_name.example", false, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        const std::optional<S3Endpoint> endpoint = S3Endpoint::parse(c.setting);
        ASSERT_EQ(endpoint.has_value(), c.valid);
        EXPECT_EQ(isValidS3HostSetting(c.setting), c.valid);
        if (!endpoint)
            continue;
        EXPECT_EQ(endpoint->scheme, c.scheme);
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
    }
    EXPECT_EQ(S3Endpoint::parse("http://127.0.0.1:4568")->hostHeader(), "127.0.0.1:4568");
    EXPECT_EQ(S3Endpoint::parse("https://host:443")->hostHeader(), "host");
}

S3Reply reply(long status, const QByteArray& body)
{
    S3Reply r;
    r.status = status;
    r.body = body;
    return r;
}

const QByteArray kErrorDocument = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
                                  "<Message>The specified key does not exist.</Message><RequestId>R1</RequestId>"
                                  "</Error>";

TEST(S3Replies, StatusDecidesAndErrorDocumentsFillTheirFields)
{
    struct Case {
        long status;
        QByteArray body;
        bool error;
        QByteArray code;
    };
    const std::vector<Case> cases = {
        {200, "", false, ""},
        {204, "", false, ""},
        {403, "", true, ""},           // an empty body is no success
        {500, "Internal", true, ""},   // nor is a body that is not XML
        {404, kErrorDocument, true, "NoSuchKey"},
        {200, kErrorDocument, true, "NoSuchKey"},  // an error document inside a 2xx
        {301, "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const AWS::Response r(reply(c.status, c.body));
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.errorCode, c.code);
    }
    const AWS::Response document(reply(404, kErrorDocument));
    EXPECT_EQ(document.errorMessage, "The specified key does not exist.");
    EXPECT_EQ(document.requestId, "R1");
    EXPECT_TRUE(document.notFound());

    S3Reply transport;
    transport.transportFailed = true;
    transport.transportError = "CURL Error:Couldn't connect to server";
    EXPECT_TRUE(AWS::Response(transport).error);
    EXPECT_TRUE(AWS::Response(transport).errorCode.isEmpty());
    // A download's 2xx body is the object's, whatever it looks like.
    EXPECT_FALSE(AWS::GetResponse(reply(200, kErrorDocument)).error);
    EXPECT_EQ(AWS::GetResponse(reply(404, kErrorDocument)).errorCode, "NoSuchKey");
}

TEST(S3Replies, ListingsKeepEntriesPrefixesAndStopEarly)
{
    const QByteArray listing =
        "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Name>b</Name><Prefix>top</Prefix><Marker>m</Marker><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>"
        "<Contents><Key>k1</Key><Size>3000000000</Size><ETag>\"e\"</ETag><Owner><ID>o</ID>"
        "<DisplayName>d</DisplayName></Owner></Contents>"
        "<Contents><Key>k 2</Key><Size>7</Size></Contents>"
        "<CommonPrefixes><Prefix>p1/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>p2/</Prefix></CommonPrefixes>"
        "</ListBucketResult>";
    const AWS::ListBucketResponse list(reply(200, listing));
    EXPECT_FALSE(list.error);
    EXPECT_EQ(list.bucketName, "b");
    EXPECT_EQ(list.prefix, "top");
    EXPECT_EQ(list.maxKeys, 1000);
    EXPECT_TRUE(list.isTruncated);
    ASSERT_EQ(list.objects.size(), 2u);
    EXPECT_EQ(list.objects[0].size, 2147483647);
    EXPECT_EQ(list.objects[0].ownerDisplayName, "d");
    EXPECT_EQ(list.objects[1].key, "k 2");
    EXPECT_EQ(list.commonPrefixes, (std::vector<QByteArray>{"p1/", "p2/"}));

    struct StopAfterOne : StoreListener {
        bool stop() override { return count_ >= 1; }
    } listener;
    list.forEachObject(listener);
    EXPECT_EQ(listener.count(), 1);

    const AWS::ListAllMyBucketsResponse buckets(
        reply(200, "<?xml version=\"1.0\"?><ListAllMyBucketsResult><Buckets><Bucket><Name>a</Name>"
                   "<CreationDate>t</CreationDate></Bucket><Error><Code>InternalError</Code></Error>"
                   "<Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>"));
    EXPECT_TRUE(buckets.error);
    EXPECT_EQ(buckets.errorCode, "InternalError");
    ASSERT_EQ(buckets.buckets.size(), 1u);
    EXPECT_EQ(buckets.buckets[0].name, "a");
    EXPECT_TRUE(AWS::ListBucketResponse(reply(500, "")).error);
}

// What the client sends, as it arrives: signed as the canonical string of
// the request says, with an English date, escaped keys and query values, and
// a Content-MD5 that is the MD5 of the body received.
TEST(S3Capture, SentRequestsCarryTheirOwnSignatureAndBytes)
{
    LoopbackListener listener;
    ASSERT_GT(listener.port(), 0);
    S3Connection connection(kExampleKeyId, kExampleSecret, endpointOf(listener));
    const QByteArray body = QByteArray(100000, 'x') + "end";
    TextSource source(body);
    const QString hex = hexOf(body);
    EXPECT_TRUE(connection
                    .putObject("bucket.tarvik", hex.toLatin1(), AWS::S3SrcObject(&source, hex, md5Base64(body)),
                               {{"Content-md5", md5Base64(body).toLatin1()}})
                    ->ok());
    TextSink sink;
    EXPECT_TRUE(connection.getObject("bucket.tarvik", "a key+with&odd", {}, AWS::S3SinkObject(&sink))->ok());
    EXPECT_TRUE(connection.deleteObject("bucket.tarvik", "k")->ok());
    EXPECT_TRUE(connection.listBucket("bucket.tarvik", {}, "a&b c=d", 1000, {})->ok());
    EXPECT_TRUE(connection.createBucket("new.tarvik", {{"Content-md5", {}}})->ok());
    EXPECT_TRUE(connection.listAllMyBuckets()->ok());

    const std::vector<LoopbackListener::Request> requests = listener.requests();
    ASSERT_EQ(requests.size(), 6u);
    const QRegularExpression date("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z][a-z] \\d{4} "
                                  "\\d\\d:\\d\\d:\\d\\d \\+0000$");
    for (const LoopbackListener::Request& request : requests) {
        SCOPED_TRACE((request.method + ' ' + request.target).toStdString());
        EXPECT_EQ(request.header("authorization"), "AWS " + kExampleKeyId + ':' + recomputedSignature(request, kExampleSecret));
        EXPECT_TRUE(date.match(QString::fromLatin1(request.header("date"))).hasMatch());
        EXPECT_EQ(request.header("host"), "127.0.0.1:" + QByteArray::number(listener.port()));
        EXPECT_FALSE(request.headers.count("transfer-encoding"));
        EXPECT_FALSE(request.headers.count("expect"));
    }
    const LoopbackListener::Request& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/bucket.tarvik/" + hex.toLatin1());
    EXPECT_TRUE(put.complete);
    EXPECT_EQ(put.body, body);
    EXPECT_EQ(put.header("content-md5"), md5Base64(put.body).toLatin1());
    EXPECT_EQ(put.header("content-type"), "binary");
    EXPECT_EQ(put.header("content-length"), QByteArray::number(body.size()));
    EXPECT_EQ(requests[1].target, "/bucket.tarvik/a%20key%2Bwith%26odd");
    EXPECT_FALSE(requests[1].headers.count("content-type"));
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[3].target, "/bucket.tarvik?marker=a%26b%20c%3Dd&max-keys=1000");
    EXPECT_EQ(requests[4].header("content-length"), "0");
    EXPECT_FALSE(requests[4].headers.count("content-type"));
    EXPECT_EQ(requests[5].target, "/");
}

// Every failure status, with or without a body, is a failure of the
// operation, and no error body ever reaches a restore's sink.
TEST(S3Capture, ErrorStatusesFailEveryOperation)
{
    const QString name = hexOf("content");
    for (const QByteArray& answer :
         {QByteArray("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"),
          QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForbidden"),
          QByteArray("HTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")}) {
        SCOPED_TRACE(answer.left(answer.indexOf('\r')).toStdString());
        LoopbackListener listener(LoopbackListener::Mode::Answer, answer);
        S3Store store("id", "secret", "bucket.tarvik", endpointOf(listener));
        EXPECT_FALSE(store.init());
        EXPECT_FALSE(store.isReady());
        TextSource source("content");
        EXPECT_FALSE(store.storeData(&source, name, md5Base64("content")));
        TextSink sink;
        EXPECT_FALSE(store.restoreData(name, &sink));
        EXPECT_TRUE(sink.bytes().isEmpty());
        HashSinkSink verified(std::make_unique<TextSink>());
        EXPECT_FALSE(store.restoreVerified(name, &verified));
        EXPECT_FALSE(store.deleteFile(name));
        StoreListener all;
        EXPECT_FALSE(store.listObjects(&all));
        EXPECT_FALSE(store.isEmpty());
        EXPECT_THROW(store.readStoreInfo("account"), MorluxException);
        EXPECT_EQ(store.storeInfoExists("account"), 0);
    }
}

// A source that gives fewer or more bytes than it announces, or other bytes
// than the name says, never completes an upload: the request ends before the
// last bytes leave.
class AnnouncingSource : public TextSource {
public:
    AnnouncingSource(const QByteArray& bytes, int64_t announced) : TextSource(bytes), announced_(announced) {}
    int64_t size() override { return announced_; }

private:
    int64_t announced_;
};

TEST(S3Capture, UploadEndsUnlessTheSourceGivesExactlyTheNamedBytes)
{
    LoopbackListener listener;
    S3Store store("id", "secret", "bucket.tarvik", endpointOf(listener));
    const QByteArray bytes(200000, 'a');
    const QString name = hexOf(bytes);
    const QString base64 = md5Base64(bytes);
    struct Case {
        const char* what;
        QByteArray given;
        int64_t announced;
        QString name, base64;
    };
    const std::vector<Case> cases = {
        {"ends early", bytes.left(150000), bytes.size(), name, base64},
        {"overruns", bytes + "more", bytes.size(), name, base64},
        {"other bytes", QByteArray(200000, 'b'), bytes.size(), name, base64},
        {"unknown length", bytes, -1, name, base64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnnouncingSource source(c.given, c.announced);
        EXPECT_FALSE(store.storeData(&source, c.name, c.base64));
    }
    // An aborted upload's connection may still wait for the listener.
    const int before = listener.acceptedSoFar();
    ASSERT_GE(before, 0);
    for (const LoopbackListener::Request& request : listener.requests())
        EXPECT_FALSE(request.complete) << "a whole body arrived for a bad upload";

    // The name and the Content-MD5 must agree before anything is sent.
    TextSource source(bytes);
    EXPECT_FALSE(store.storeData(&source, name, md5Base64("other")));
    EXPECT_FALSE(store.storeData(&source, "NOT-A-NAME", base64));
    // A body small enough to be read first is checked before the request.
    TextSource small("small body");
    EXPECT_FALSE(store.storeData(&small, md5Hex("other body"), md5Base64("other body")));
    EXPECT_EQ(listener.acceptedSoFar(), before);

    AnnouncingSource exact(bytes, bytes.size());
    EXPECT_TRUE(store.storeData(&exact, name, base64));
    ASSERT_FALSE(listener.requests().empty());
    EXPECT_EQ(listener.requests().back().body, bytes);
}

// A store's threads keep their connections open between requests: 200
// uploads and 200 downloads from four threads at once open no more
// connections than there are threads.
TEST(S3Capture, StoreThreadsReuseTheirConnections)
{
    LoopbackListener listener(LoopbackListener::Mode::KeepAlive);
    S3Store store("id", "secret", "bucket.tarvik", endpointOf(listener));
    constexpr int kThreads = 4;
    constexpr int kObjectsPerThread = 50;
    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&store, t] {
            int done = 0;
            for (int i = 0; i < kObjectsPerThread; ++i) {
                const QByteArray bytes = "object " + QByteArray::number(t) + '/' + QByteArray::number(i);
                TextSource source(bytes);
                TextSink sink;
                done += store.storeData(&source, hexOf(bytes), md5Base64(bytes)) &&
                    store.restoreData(hexOf(bytes), &sink);
            }
            return done;
        }));
    }
    for (auto& worker : workers)
        EXPECT_EQ(worker.get(), kObjectsPerThread);

    const int accepted = listener.acceptedSoFar();
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, kThreads) << "connections opened for " << 2 * kThreads * kObjectsPerThread << " requests";
    const std::vector<LoopbackListener::Request> requests = listener.requests();
    EXPECT_EQ(requests.size(), size_t(2 * kThreads * kObjectsPerThread));
    for (const LoopbackListener::Request& request : requests)
        EXPECT_TRUE(request.complete);
}

// The server closes a kept connection just as the next request comes: a
// download and an upload whose body is still whole in hand go again on a new
// connection, from their first byte; an upload that has handed out more than
// that fails and sends no part of its body again.
TEST(S3Capture, KeptConnectionClosedByTheServerIsNeverHalfUsed)
{
    LoopbackListener listener(LoopbackListener::Mode::KeepAlive);
    S3Store store("id", "secret", "bucket.tarvik", endpointOf(listener));
    const auto store1 = [&](const QByteArray& bytes) {
        TextSource source(bytes);
        return store.storeData(&source, hexOf(bytes), md5Base64(bytes));
    };
    ASSERT_TRUE(store1("opens the connection"));

    const QByteArray small(1000, 'm');
    listener.dropNextReused(1);
    EXPECT_TRUE(store1(small));
    std::vector<LoopbackListener::Request> requests = listener.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[1].reusedConnection);
    EXPECT_FALSE(requests[1].answered);
    EXPECT_TRUE(requests[2].answered);
    EXPECT_FALSE(requests[2].reusedConnection);
    EXPECT_EQ(requests[2].body, small);

    listener.dropNextReused(1);
    TextSink sink;
    EXPECT_TRUE(store.restoreData(hexOf(small), &sink));
    ASSERT_EQ(listener.requests().size(), 5u);
    EXPECT_FALSE(listener.requests()[3].answered);
    EXPECT_TRUE(listener.requests()[4].answered);

    const QByteArray large(200000, 'L');
    listener.dropNextReused(1);
    EXPECT_FALSE(store1(large));
    EXPECT_GE(listener.acceptedSoFar(), 0);
    requests = listener.requests();
    ASSERT_EQ(requests.size(), 6u) << "the upload went out again";
    EXPECT_TRUE(requests[5].reusedConnection);
    EXPECT_FALSE(requests[5].answered);

    EXPECT_TRUE(store1(large));
    requests = listener.requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[6].body, large);
    EXPECT_TRUE(requests[6].answered);
}

// A peer that accepts and never answers: the stop flag ends the request
// within a second, and without it the low-speed limit does.
TEST(S3Capture, StalledPeerIsEndedByStopAndByTheTimeOut)
{
    LoopbackListener stalled(LoopbackListener::Mode::Stall);
    S3Store store("id", "secret", "bucket.tarvik", endpointOf(stalled));
    const QByteArray bytes(50000, 's');
    for (const char* operation : {"store", "restore", "list"}) {
        SCOPED_TRACE(operation);
        GateFlag stop(engineState().stop);
        auto call = std::async(std::launch::async, [&] {
            if (QByteArray(operation) == "store") {
                TextSource source(bytes);
                return store.storeData(&source, hexOf(bytes), md5Base64(bytes));
            }
            if (QByteArray(operation) == "restore") {
                TextSink sink;
                return store.restoreData(hexOf(bytes), &sink);
            }
            StoreListener listener;
            return store.listObjects(&listener);
        });
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        QElapsedTimer timer;
        timer.start();
        stop.set();
        ASSERT_EQ(call.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "stop did not end the request";
        EXPECT_FALSE(call.get());
        EXPECT_LT(timer.elapsed(), 1000);
    }

    store.setTimeouts(2, 1);
    QElapsedTimer timer;
    timer.start();
    TextSink sink;
    EXPECT_FALSE(store.restoreData(hexOf(bytes), &sink));
    EXPECT_LT(timer.elapsed(), 8000);
    EXPECT_GE(timer.elapsed(), 900);
}

}  // namespace

namespace {

QByteArray conflict(const QByteArray& code)
{
    const QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code>"
                            "<Message>m</Message></Error>";
    return "HTTP/1.1 409 Conflict\r\nContent-Type: application/xml\r\nContent-Length: " +
        QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// An existing bucket of our own makes the store ready; one that exists but
// cannot be listed (someone else's) does not.
TEST(S3Capture, ExistingBucketIsReadyOnlyWhenItIsOurs)
{
    LoopbackListener owned(LoopbackListener::Mode::Answer, conflict("BucketAlreadyOwnedByYou"));
    S3Store mine("id", "secret", "bucket.tarvik", endpointOf(owned));
    EXPECT_TRUE(mine.init());
    EXPECT_EQ(owned.requests().size(), 1u);
    EXPECT_TRUE(mine.init());
    EXPECT_EQ(owned.requests().size(), 1u) << "a ready store sends nothing";

    LoopbackListener taken(LoopbackListener::Mode::Answer, conflict("BucketAlreadyExists"));
    S3Store theirs("id", "secret", "bucket.tarvik", endpointOf(taken));
    EXPECT_FALSE(theirs.init());
    const std::vector<LoopbackListener::Request> requests = taken.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/bucket.tarvik?max-keys=1");
}

}  // namespace
