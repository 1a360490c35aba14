/*
 * Sends S3 requests through libcurl and returns each outcome as a reply object. The public calls
 * pass a verb, bucket and key to performRequest, which checks a small body in advance, sets up a
 * curl handle, completes and signs the headers, and drives the transfer on a multi handle leased
 * from the connection cache. Meanwhile Upload feeds the source to libcurl and Download directs the
 * reply into a sink or into memory; both leave a failure text for the reply's error. An HTTP error
 * status is an ordinary reply here, while transportFailed marks a request that did not run to its
 * end.
 */
#include "storage/S3Connection.h"

#include "foundation/MorluxException.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/ISink.h"
#include "foundation/streams/ISource.h"
#include "storage/S3ConnectionCache.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// The most of a reply body kept in memory: listings and error documents.
constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;
// The most read from a source at once, and so the largest body that can be checked before the
// request starts.
constexpr size_t kStageBytes = 64 * 1024;

QByteArray exceptionText(const MorluxException& e)
{
    return e.message().toUtf8() + " (" + QByteArray::number(e.code) + ')';
}

// The body of a PUT: bytes from the source through a stage of our own, so
// the source is read in whole blocks whatever libcurl asks for, every byte
// is hashed before it goes out, and the last stage is held back until the
// source has ended exactly at the announced length and the MD5 matches.
class Upload {
public:
    // Keeps only a pointer to the source, which must stay alive until the request has ended.
    explicit Upload(const AWS::S3SrcObject& object)
        : source_(object.source()),
          announced_(object.contentLength()),
          md5Hex_(object.expectedMd5Hex()),
          md5Base64_(object.expectedMd5Base64())
    {
    }

    // Checks what can be checked before anything is sent: a body that fits
    // the stage is read and verified whole, so a bad one sends no request.
    bool prepare()
    {
        if (!source_)
            return true;
        if (announced_ < 0) {
            failure = "the source's length is not known";
            return false;
        }
        // An empty body has no stage to fill, but the source must still be at its end and a given
        // MD5 must be that of zero bytes.
        if (announced_ == 0)
            return verifyEnd();
        // A body above 65536 bytes is first read when libcurl asks for it, and its MD5 can be
        // checked only with its last stage.
        return announced_ > static_cast<int64_t>(kStageBytes) || refill();
    }

    static size_t read(char* buffer, size_t size, size_t count, void* data)
    {
        return static_cast<Upload*>(data)->serve(buffer, size * count);
    }

    // libcurl sends the request again when a kept connection turns out to
    // be closed: the body must start again from its first byte. The
    // pre-request call comes before every sending, so a body that cannot
    // start again never goes out in part.
    static int seek(void* data, curl_off_t offset, int origin)
    {
        // Only a return to the first byte is offered; for any other position libcurl is told that
        // seeking is impossible.
        return offset == 0 && origin == SEEK_SET && static_cast<Upload*>(data)->rewind() ? CURL_SEEKFUNC_OK
                                                                                          : CURL_SEEKFUNC_CANTSEEK;
    }
    static int beforeSending(void* data, char*, char*, int, int)
    {
        return static_cast<Upload*>(data)->rewind() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
    }

    // Every announced byte was handed out and checked.
    bool complete() const { return !source_ || (verified_ && served_ == announced_); }
    int64_t announced() const { return announced_; }

    // Empty until something goes wrong; performRequest puts it into the reply's error text.
    QByteArray failure;

private:
    // Possible while the stage still holds the body from its first byte.
    bool rewind()
    {
        // Nothing has gone out yet, which is the normal case when libcurl calls before the first
        // sending.
        if (served_ == 0)
            return true;
        // The two are equal only while a single stage has been read. A body of 40000 bytes has
        // 40000 in both and can restart; one of 150000 bytes has taken_ at 131072 and end_ at
        // 65536 after its second stage, and its first bytes are no longer held.
        if (taken_ != static_cast<int64_t>(end_)) {
            failure = "the connection closed after part of the body was sent";
            return false;
        }
        // Only the positions of what was handed out go back. taken_ and the hash stay as they are,
        // because the bytes in the stage were already read and hashed and must not count twice.
        start_ = 0;
        served_ = 0;
        return true;
    }

    // Gives libcurl what is left in the stage, up to room bytes, and refills only once the stage
    // is used up. Returning 0 tells libcurl that the body has ended; the abort code ends the whole
    // request.
    size_t serve(char* buffer, size_t room)
    {
        if (isTransferBlocked()) {
            failure = "transfer blocked";
            return CURL_READFUNC_ABORT;
        }
        if (!source_)
            return 0;
        if (start_ == end_) {
            if (taken_ == announced_)
                return 0;
            if (!refill())
                return CURL_READFUNC_ABORT;
        }
        const size_t n = std::min(room, end_ - start_);
        std::memcpy(buffer, stage_.data() + start_, n);
        start_ += n;
        served_ += static_cast<int64_t>(n);
        return n;
    }

    // Overwrites the stage with the next block, so it may be called only when no byte in the stage
    // is still waiting to be served.
    bool refill()
    {
        stage_.resize(kStageBytes);
        // Asks for no more than is still owed, which leaves surplus bytes for verifyEnd to find.
        // When the source fills each read, 150000 bytes come as 65536, 65536 and 18928.
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(stage_.size()), announced_ - taken_);
        int64_t n = 0;
        try {
            n = source_->read(stage_.data(), want);
        } catch (const MorluxException& e) {
            failure = "the source failed: " + exceptionText(e);
            return false;
        } catch (...) {
            failure = "the source failed";
            return false;
        }
        // A short read is accepted and the next refill goes on from there; a read without bytes is
        // a failure, since part of the announced length is still missing.
        if (n <= 0) {
            failure = "the source ended before the announced length";
            return false;
        }
        if (n > want) {
            failure = "the source gave more than the announced length";
            return false;
        }
        hash_.write(stage_.data(), n);
        taken_ += n;
        start_ = 0;
        end_ = static_cast<size_t>(n);
        // The last stage is verified before serve copies any of it. With a wrong MD5, at most
        // 131072 of the 150000 bytes have gone out, and the request is aborted short of its
        // announced length.
        return taken_ < announced_ || verifyEnd();
    }

    // The source must end here and its bytes must be the expected ones.
    bool verifyEnd()
    {
        char extra[64];
        int64_t more = 0;
        try {
            more = source_->read(extra, sizeof extra);
        } catch (...) {
            // A source that throws when read past its end counts as ended: the announced bytes are
            // already here, and a given MD5 still decides about them.
            more = 0;
        }
        if (more > 0) {
            failure = "the source gave more than the announced length";
            return false;
        }
        // Each form of the MD5 is compared only if it was given; without either, the length alone
        // decides.
        if ((!md5Hex_.isEmpty() && hash_.md5Hex() != md5Hex_) ||
            (!md5Base64_.isEmpty() && hash_.md5Base64() != md5Base64_)) {
            failure = "the bytes sent do not match the object's MD5";
            return false;
        }
        verified_ = true;
        return true;
    }

    ISource* source_;
    int64_t announced_;
    QString md5Hex_;
    QString md5Base64_;
    MD5Sink hash_;
    std::vector<char> stage_;
    // The bytes from start_ up to end_ are those in the stage not yet handed out. taken_ counts
    // what was read from the source, served_ what libcurl received since the last rewind.
    size_t start_ = 0;
    size_t end_ = 0;
    int64_t taken_ = 0;
    int64_t served_ = 0;
    bool verified_ = false;
};

// The reply body: into the sink once the status is known to be 2xx, else
// kept as text (an error document, a listing).
class Download {
public:
    Download(CURL* easy, ISink* sink) : easy_(easy), sink_(sink) {}

    static size_t write(char* data, size_t size, size_t count, void* self)
    {
        return static_cast<Download*>(self)->take(data, size * count);
    }

    QByteArray body;
    QByteArray failure;
    bool toSink = false;

private:
    size_t take(const char* data, size_t length)
    {
        // Returning a count other than the one offered makes libcurl end the transfer with an
        // error, so each failure here returns 0.
        if (isTransferBlocked()) {
            failure = "transfer blocked";
            return 0;
        }
        if (!decided_) {
            // Decided once, at the first bytes of the body, when the status line has already
            // arrived. An error document therefore stays out of the sink, so the sink gets object
            // bytes only.
            long status = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
            toSink = sink_ && status >= 200 && status < 300;
            decided_ = true;
        }
        if (!toSink) {
            // Tested before the bytes are added, so the body never grows past the limit.
            if (body.size() + static_cast<qsizetype>(length) > kMaxBodyBytes) {
                failure = "the reply is too large";
                return 0;
            }
            body.append(data, static_cast<qsizetype>(length));
            return length;
        }
        try {
            if (sink_->write(data, static_cast<int64_t>(length)) == static_cast<int64_t>(length))
                return length;
            failure = "the sink did not take the bytes";
        } catch (const MorluxException& e) {
            failure = "the sink failed: " + exceptionText(e);
        } catch (...) {
            failure = "the sink failed";
        }
        return 0;
    }

    CURL* easy_;
    ISink* sink_;
    bool decided_ = false;
};

// A non-zero result makes libcurl abort the transfer. libcurl calls it only because performRequest
// sets CURLOPT_NOPROGRESS to 0.
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return isTransferBlocked() ? 1 : 0; }

// bodyFailed tells trouble with the source, the sink or the body's checks apart from trouble with
// the connection.
S3Reply failed(const QByteArray& text, bool bodyFailed = false)
{
    S3Reply reply;
    reply.transportFailed = true;
    reply.transportError = "CURL Error:" + text;
    reply.bodyFailed = bodyFailed;
    return reply;
}

}  // namespace

// Without a cache the connection makes one of its own, so performRequest can use cache_ without a
// test; passing one in lets several connections share it.
S3Connection::S3Connection(const QByteArray& accessKeyId, const QByteArray& secretKey, const S3Endpoint& endpoint,
                           std::shared_ptr<S3ConnectionCache> cache)
    : accessKeyId_(accessKeyId),
      secretKey_(secretKey),
      endpoint_(endpoint),
      cache_(cache ? std::move(cache) : std::make_shared<S3ConnectionCache>())
{
}

void S3Connection::setTimeouts(long connectSeconds, long lowSpeedSeconds)
{
    // Both take effect with the next request, which reads them while it sets up its handle.
    connectTimeout_ = connectSeconds;
    lowSpeedTime_ = lowSpeedSeconds;
}

QByteArray S3Connection::escapedPath(const QByteArray& key)
{
    // Letters, digits and "-._~" stay as they are and every other byte is escaped, the slash
    // included: "a/b c" becomes "a%2Fb%20c".
    return key.toPercentEncoding(QByteArray(), QByteArray(), '%');
}

QByteArray S3Connection::url(const QByteArray& bucket, const QByteArray& escapedKey, const S3Query& query) const
{
    // The port is written even when it is the scheme's own, unlike in the Host header.
    QByteArray text = endpoint_.scheme + "://" + endpoint_.host + ':' + QByteArray::number(endpoint_.port);
    if (!bucket.isEmpty()) {
        // The key arrives already escaped; a second pass would turn "%2F" into "%252F" and name
        // another object.
        text += '/' + bucket;
        if (!escapedKey.isEmpty())
            text += '/' + escapedKey;
    }
    char separator = '?';
    // The map gives the parameters in byte order: prefix "a" with max-keys 10 becomes
    // "?max-keys=10&prefix=a".
    for (const auto& [name, value] : query) {
        text += separator + escapedPath(name) + '=' + escapedPath(value);
        separator = '&';
    }
    return text;
}

// try_emplace keeps a header the caller has already set, provided the name is spelled in the same
// case, since the map compares bytes. An empty value marks a header that libcurl must not send.
// This has to run before signRequest, because the signature covers the date and the content type.
void S3Connection::addStandardHeaders(S3Verb verb, int64_t contentLength, S3HeaderMap& headers) const
{
    headers.try_emplace("Host", endpoint_.hostHeader());
    headers.try_emplace("Date", S3Config::httpDate());
    if (verb == S3Verb::Put) {
        headers.try_emplace("Content-Type", contentLength >= 1 ? QByteArray("binary") : QByteArray());
        headers.try_emplace("Content-length", QByteArray::number(static_cast<qlonglong>(contentLength)));
        // No chunked body and no 100-continue round trip.
        headers.try_emplace("Transfer-Encoding", QByteArray());
        headers.try_emplace("Expect", QByteArray());
    } else {
        headers.try_emplace("Content-Type", QByteArray());
        headers.try_emplace("Content-md5", QByteArray());
    }
}

void S3Connection::signRequest(S3Verb verb, const QByteArray& bucket, const QByteArray& escapedKey,
                               const S3Query& query, S3HeaderMap& headers) const
{
    const QByteArray text = S3Config::stringToSign(S3Config::verbText(verb), bucket, escapedKey, query, headers);
    // The signature covers the headers as they stand now; a later change to the date, type or MD5
    // would make it invalid.
    headers.try_emplace("Authorization", "AWS " + accessKeyId_ + ':' + S3Config::signature(secretKey_, text));
}

// Carries out one request from start to end on the calling thread and reports failures in the
// reply. The header map is completed in place, so the caller's map holds the standard headers and
// the signature afterwards.
S3Reply S3Connection::performRequest(S3Verb verb, const QByteArray& bucket, const QByteArray& key,
                                     const S3Query& query, S3HeaderMap& headers, const AWS::S3Object& body)
{
    // The type of the body object sets its direction: a source object feeds a PUT, and a sink
    // object receives the reply of a GET. An object of the other kind leaves its pointer null.
    const auto* source = dynamic_cast<const AWS::S3SrcObject*>(&body);
    const auto* sinkObject = dynamic_cast<const AWS::S3SinkObject*>(&body);
    Upload upload(source ? *source : AWS::S3SrcObject());
    if (verb == S3Verb::Put && !upload.prepare())
        return failed(upload.failure, true);

    Easy easy(curl_easy_init());
    if (!easy)
        return failed("cannot make a request");
    // libcurl keeps the addresses of this buffer, of upload and of download, so all three are
    // locals of the method that runs the whole transfer.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Download download(easy.get(), verb == S3Verb::Get && sinkObject ? sinkObject->sink() : nullptr);
    CURL* e = easy.get();
    const QByteArray escapedKey = key.isEmpty() ? QByteArray() : escapedPath(key);
    const QByteArray address = url(bucket, escapedKey, query);
    const QByteArray caFile = endpoint_.caFile.toLocal8Bit();

    bool set = curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK;
    // After the first failure the remaining options are skipped. curl_easy_setopt is variadic and
    // converts nothing, so each value must already have the type the option expects, hence the L
    // suffixes.
    auto option = [&](CURLoption name, auto value) { set = set && curl_easy_setopt(e, name, value) == CURLE_OK; };
    option(CURLOPT_URL, address.constData());
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_WRITEFUNCTION, &Download::write);
    option(CURLOPT_WRITEDATA, &download);
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, &progress);
    option(CURLOPT_CONNECTTIMEOUT, connectTimeout_);
    option(CURLOPT_LOW_SPEED_LIMIT, S3Config::kLowSpeedBytes);
    option(CURLOPT_LOW_SPEED_TIME, lowSpeedTime_);
    option(CURLOPT_BUFFERSIZE, S3Config::kReceiveBufferBytes);
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl also match the certificate's name with the host.
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty())
        option(CURLOPT_CAINFO, caFile.constData());
    switch (verb) {
    case S3Verb::Get:
        option(CURLOPT_HTTPGET, 1L);
        break;
    case S3Verb::Put:
        option(CURLOPT_UPLOAD, 1L);
        option(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.announced()));
        option(CURLOPT_READFUNCTION, &Upload::read);
        option(CURLOPT_READDATA, &upload);
        option(CURLOPT_SEEKFUNCTION, &Upload::seek);
        option(CURLOPT_SEEKDATA, &upload);
        option(CURLOPT_PREREQFUNCTION, &Upload::beforeSending);
        option(CURLOPT_PREREQDATA, &upload);
        break;
    case S3Verb::Delete:
        // Replaces only the method word; the request still has no body.
        option(CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (!set)
        return failed(errorBuffer);

    addStandardHeaders(verb, upload.announced(), headers);
    signRequest(verb, bucket, escapedKey, query, headers);
    HeaderList list;
    for (const auto& [name, value] : headers) {
        // "Name:" with nothing after it tells libcurl to send no such header.
        const QByteArray line = value.isEmpty() ? name + ':' : name + ": " + value;
        curl_slist* longer = curl_slist_append(list.get(), line.constData());
        if (!longer)
            return failed(" Error while adding header to CURL structure");
        // curl_slist_append returns the head of the list, the same pointer as before once the list
        // has an entry. Without the release, reset would free the list it is about to hold. If the
        // append fails, list still owns the earlier entries and frees them.
        list.release();
        list.reset(longer);
    }
    if (curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get()) != CURLE_OK)
        return failed(errorBuffer);

    // The multi interface lets the request wake every kGatePollMs to look at
    // the pause and stop flags, even while the peer says nothing; the
    // cache's multi handle brings the connection its last request left open.
    S3ConnectionCache::Lease multi = cache_->take();
    if (!multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK)
        return failed("cannot start the request");
    CURLcode result = CURLE_OK;
    bool blocked = false;
    for (int running = 1; running;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            // Also serves as the mark by which the test after the loop discards the multi handle
            // instead of giving it back to the cache.
            result = CURLE_FAILED_INIT;
            break;
        }
        if (!running)
            break;
        if (isTransferBlocked()) {
            blocked = true;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, S3Config::kGatePollMs, nullptr);
    }
    int left = 0;
    // The multi calls report only on the multi handle itself; how the transfer ended is found in
    // its messages. Without this loop a failed transfer would pass as CURLE_OK.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == e)
            result = message->data.result;
    // A transfer removed before its end takes its connection with it.
    if (curl_multi_remove_handle(multi.get(), e) != CURLM_OK || result == CURLE_FAILED_INIT)
        multi.discard();

    S3Reply reply;
    // Read before the outcome is judged, so a failed request also reports the status if an answer
    // had begun.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl's own error says only that a callback stopped the transfer; the text left by upload
    // or download says why.
    QByteArray why = !upload.failure.isEmpty() ? upload.failure : download.failure;
    if (blocked)
        why = "transfer blocked";
    if (blocked || result != CURLE_OK) {
        const QByteArray text = errorBuffer[0] ? QByteArray(errorBuffer) : QByteArray(curl_easy_strerror(result));
        S3Reply failure = failed(why.isEmpty() ? text : text + " (" + why + ')', !why.isEmpty() && !blocked);
        failure.status = reply.status;
        return failure;
    }
    // A server may answer before it has taken the whole body, and libcurl can then report success.
    // Such a PUT counts as failed, with the server's status kept in the reply.
    if (verb == S3Verb::Put && !upload.complete()) {
        S3Reply failure = failed("the upload did not complete", true);
        failure.status = reply.status;
        return failure;
    }
    reply.body = download.body;
    reply.bodyInSink = download.toSink;
    return reply;
}

// The headers come as a copy, here and in the calls below, so what performRequest adds does not
// reach the caller, and each call gets a new Date unless the caller set one.
std::unique_ptr<AWS::Response> S3Connection::createBucket(const QByteArray& bucket, S3HeaderMap headers)
{
    return std::make_unique<AWS::Response>(performRequest(S3Verb::Put, bucket, {}, {}, headers, AWS::S3SrcObject()));
}

std::unique_ptr<AWS::ListBucketResponse> S3Connection::listBucket(const QByteArray& bucket, const QByteArray& prefix,
                                                                  const QByteArray& marker, int maxKeys,
                                                                  const QByteArray& delimiter, S3HeaderMap headers)
{
    // No sink is given, so the listing is kept in the reply's body, within its size limit.
    return std::make_unique<AWS::ListBucketResponse>(performRequest(
        S3Verb::Get, bucket, {}, S3Config::listQuery(prefix, marker, maxKeys, delimiter), headers, AWS::S3SrcObject()));
}

std::unique_ptr<AWS::Response> S3Connection::deleteBucket(const QByteArray& bucket, S3HeaderMap headers)
{
    return std::make_unique<AWS::Response>(
        performRequest(S3Verb::Delete, bucket, {}, {}, headers, AWS::S3SrcObject()));
}

std::unique_ptr<AWS::Response> S3Connection::putObject(const QByteArray& bucket, const QByteArray& key,
                                                       const AWS::S3SrcObject& object, S3HeaderMap headers)
{
    return std::make_unique<AWS::Response>(performRequest(S3Verb::Put, bucket, key, {}, headers, object));
}

std::unique_ptr<AWS::GetResponse> S3Connection::getObject(const QByteArray& bucket, const QByteArray& key,
                                                          S3HeaderMap headers, const AWS::S3SinkObject& object)
{
    // Only the body of a 2xx reply goes into the sink; an error document is returned in the
    // reply's body.
    return std::make_unique<AWS::GetResponse>(performRequest(S3Verb::Get, bucket, key, {}, headers, object));
}

std::unique_ptr<AWS::Response> S3Connection::deleteObject(const QByteArray& bucket, const QByteArray& key,
                                                          S3HeaderMap headers)
{
    return std::make_unique<AWS::Response>(
        performRequest(S3Verb::Delete, bucket, key, {}, headers, AWS::S3SrcObject()));
}

std::unique_ptr<AWS::ListAllMyBucketsResponse> S3Connection::listAllMyBuckets(S3HeaderMap headers)
{
    // With no bucket, the URL ends after the port and the string to sign names the resource "/".
    return std::make_unique<AWS::ListAllMyBucketsResponse>(
        performRequest(S3Verb::Get, {}, {}, {}, headers, AWS::S3SrcObject()));
}
