#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class ISink;
class ISource;
class StoreListener;

// What one request brought back: the HTTP status, the body when it was not
// streamed into a sink, and the transport's failure text ("CURL Error:" ...)
// when the request did not complete.
struct S3Reply {
    long status = 0;
    QByteArray body;
    bool transportFailed = false;
    QByteArray transportError;
    // The body went into the request's sink (only ever after a 2xx status).
    bool bodyInSink = false;
    // The request failed on this side, over its own body: the upload's
    // source failed or gave other bytes than announced, or the download's
    // sink refused them. Not the endpoint's doing.
    bool bodyFailed = false;
};

namespace AWS {

// The body object of a request: nothing, the source of an upload or the sink
// of a download. Neither owns its stream.
class S3Object {
public:
    virtual ~S3Object() = default;
    virtual void setData(const QByteArray& data) { data_ = data; }
    virtual void setMetadata(const S3Object& other);
    virtual bool isEmpty() const = 0;
    virtual int64_t contentLength() const = 0;
    virtual void close() {}

    const QByteArray& data() const { return data_; }
    const std::map<QByteArray, QByteArray>& metadata() const { return metadata_; }

protected:
    std::map<QByteArray, QByteArray> metadata_;
    QByteArray data_;
};

// An upload's source with what its bytes must hash to. The request hashes
// the bytes it actually sends and ends before the last of them goes out
// unless the source ended exactly at contentLength and the MD5 matches the
// expected hex (an object name) and Base64 (the Content-MD5) forms given.
class S3SrcObject : public S3Object {
public:
    explicit S3SrcObject(ISource* source = nullptr) : source_(source) {}
    S3SrcObject(ISource* source, const QString& expectedMd5Hex, const QString& expectedMd5Base64)
        : source_(source), md5Hex_(expectedMd5Hex), md5Base64_(expectedMd5Base64)
    {
    }

    bool isEmpty() const override { return source_ == nullptr; }
    // The source's size; 0 without source.
    int64_t contentLength() const override;
    ISource* source() const { return source_; }
    const QString& expectedMd5Hex() const { return md5Hex_; }
    const QString& expectedMd5Base64() const { return md5Base64_; }

private:
    ISource* source_;
    QString md5Hex_;
    QString md5Base64_;
};

// A download's sink; a body that is not a 2xx reply never reaches it.
class S3SinkObject : public S3Object {
public:
    explicit S3SinkObject(ISink* sink = nullptr) : sink_(sink) {}
    void setData(const QByteArray&) override {}
    bool isEmpty() const override { return true; }
    int64_t contentLength() const override { return 0; }
    ISink* sink() const { return sink_; }

private:
    ISink* sink_;
};

// A reply judged by its HTTP status: anything but 2xx is an error, so is a
// transport failure, and so is a 2xx whose body is an S3 error document. The
// fields of an error document are kept.
class Response {
public:
    explicit Response(const S3Reply& reply);
    virtual ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // Logs an error reply: the operation, the status and the error code and
    // message (or the transport's failure text). Nothing for a success.
    void logError(const QString& operation) const;
    bool ok() const { return !error; }
    // The object or bucket does not exist (404).
    bool notFound() const { return status == 404; }
    // The endpoint failed as a store: it could not be reached, the
    // connection broke or timed out, or it answered with a server error (5xx).
    bool storeFailed() const { return storeFailed_; }

    long status = 0;
    QByteArray body;
    QByteArray transportError;
    bool error = false;
    QByteArray errorCode;
    QByteArray errorMessage;
    QByteArray requestId;
    QByteArray stringToSignBytes;

protected:
    // For replies that judge their body themselves.
    Response(const S3Reply& reply, bool judgeBody);
    // Feeds the whole body to expat. Every element goes to startElement and
    // endElement with the text collected since the last start; an "Error"
    // element makes the reply an error and its fields fill the error texts.
    void parseBody();
    virtual void startElement(const QByteArray& name);
    virtual void endElement(const QByteArray& name, const QByteArray& lastStarted, const QByteArray& text);

private:
    struct Parser;
    void errorElementEnd(const QByteArray& lastStarted, const QByteArray& text);
    bool inErrorDocument_ = false;
    bool storeFailed_ = false;
    friend struct Parser;
};

// A download: the object's bytes went into the request's sink.
class GetResponse : public Response {
public:
    explicit GetResponse(const S3Reply& reply);
};

struct S3BucketEntry {
    QByteArray name;
    QByteArray creationDate;
};

class ListAllMyBucketsResponse : public Response {
public:
    explicit ListAllMyBucketsResponse(const S3Reply& reply);
    // setMarker with each bucket's name, in document order.
    void forEachBucket(StoreListener& listener) const;

    std::vector<S3BucketEntry> buckets;

protected:
    void startElement(const QByteArray& name) override;
    void endElement(const QByteArray& name, const QByteArray& lastStarted, const QByteArray& text) override;

private:
    S3BucketEntry current_;
};

struct S3ObjectEntry {
    QByteArray key;
    QByteArray lastModified;
    QByteArray eTag;
    int32_t size = 0;  // clamped to the 32-bit range
    QByteArray storageClass;
    QByteArray ownerId;
    QByteArray ownerDisplayName;
};

class ListBucketResponse : public Response {
public:
    explicit ListBucketResponse(const S3Reply& reply);
    // onObject with each key in document order, then stop; true ends the walk.
    void forEachObject(StoreListener& listener) const;

    QByteArray bucketName;
    QByteArray prefix;
    QByteArray marker;
    QByteArray delimiter;
    int32_t maxKeys = 0;
    QByteArray nextMarker;
    bool isTruncated = false;
    std::vector<S3ObjectEntry> objects;
    std::vector<QByteArray> commonPrefixes;

protected:
    void startElement(const QByteArray& name) override;
    void endElement(const QByteArray& name, const QByteArray& lastStarted, const QByteArray& text) override;

private:
    bool prefixPending_ = true;
    S3ObjectEntry current_;
    QByteArray currentPrefix_;
};

}  // namespace AWS
