#pragma once

#include "storage/S3Config.h"
#include "storage/S3Responses.h"

#include <QByteArray>

#include <memory>

class S3ConnectionCache;

// One S3 account at one endpoint. Every operation is exactly one HTTP request
// over libcurl: path-style URL, the standard headers, signed with signature
// version 2. Nothing is retried here but what libcurl itself does on a kept
// connection that the server had closed: the request again on a new one,
// where an upload starts again from its first byte or fails (an upload that
// has handed out more than its first stage cannot go back).
//
// A request never hangs its thread: connecting is limited in time, a transfer
// that stalls ends, and the pause and stop flags (isTransferBlocked) end a
// request within a tenth of a second, whatever the peer does. An upload ends
// before its last bytes leave when its source gives fewer or more bytes than
// announced or bytes of another MD5 than expected; a download's body reaches
// its sink only after a 2xx status.
//
// Connections to the server are kept in a cache (a store shares one among
// all its connection objects and threads; without one the object keeps its
// own). An S3Connection object is used by one thread at a time.
class S3Connection {
public:
    S3Connection(const QByteArray& accessKeyId, const QByteArray& secretKey, const S3Endpoint& endpoint,
                 std::shared_ptr<S3ConnectionCache> cache = nullptr);

    std::unique_ptr<AWS::Response> createBucket(const QByteArray& bucket, S3HeaderMap headers = {});
    std::unique_ptr<AWS::ListBucketResponse> listBucket(const QByteArray& bucket, const QByteArray& prefix,
                                                        const QByteArray& marker, int maxKeys,
                                                        const QByteArray& delimiter, S3HeaderMap headers = {});
    std::unique_ptr<AWS::Response> deleteBucket(const QByteArray& bucket, S3HeaderMap headers = {});
    std::unique_ptr<AWS::Response> putObject(const QByteArray& bucket, const QByteArray& key,
                                             const AWS::S3SrcObject& object, S3HeaderMap headers = {});
    std::unique_ptr<AWS::GetResponse> getObject(const QByteArray& bucket, const QByteArray& key,
                                                S3HeaderMap headers, const AWS::S3SinkObject& object);
    std::unique_ptr<AWS::Response> deleteObject(const QByteArray& bucket, const QByteArray& key,
                                                S3HeaderMap headers = {});
    std::unique_ptr<AWS::ListAllMyBucketsResponse> listAllMyBuckets(S3HeaderMap headers = {});

    // One request; the reply's body is empty when it went into the sink.
    S3Reply performRequest(S3Verb verb, const QByteArray& bucket, const QByteArray& key, const S3Query& query,
                           S3HeaderMap& headers, const AWS::S3Object& body);

    // Every byte but letters, digits and "-._~" as %XX: the form of a key in
    // the URL and in the string to sign.
    static QByteArray escapedPath(const QByteArray& key);
    // Adds Host, Date and the verb's own headers, each only when the map has
    // none of that name.
    void addStandardHeaders(S3Verb verb, int64_t contentLength, S3HeaderMap& headers) const;
    // Adds the Authorization header.
    void signRequest(S3Verb verb, const QByteArray& bucket, const QByteArray& escapedKey, const S3Query& query,
                     S3HeaderMap& headers) const;
    // The request's URL; query values are escaped.
    QByteArray url(const QByteArray& bucket, const QByteArray& escapedKey, const S3Query& query) const;

    // Shorter limits for tests of stalled peers.
    void setTimeouts(long connectSeconds, long lowSpeedSeconds);

private:
    QByteArray accessKeyId_;
    QByteArray secretKey_;
    S3Endpoint endpoint_;
    long connectTimeout_ = S3Config::kConnectTimeoutSeconds;
    long lowSpeedTime_ = S3Config::kLowSpeedSeconds;
    std::shared_ptr<S3ConnectionCache> cache_;
};
