#pragma once

#include <QByteArray>
#include <QString>

#include <ctime>
#include <map>
#include <optional>

// The S3 client's constants and the pure parts of a request: the endpoint
// taken from the S3 host setting, the request date, the canonical string of
// the signature (S3 REST signature version 2) and the signature itself.

// Header and query maps, ordered by the bytes of the name.
using S3HeaderMap = std::map<QByteArray, QByteArray>;
using S3Query = std::map<QByteArray, QByteArray>;

enum class S3Verb { Get = 0, Put = 1, Delete = 2 };

// Where the requests go. The S3 host setting holds "host", "host:port" or
// "scheme://host[:port]" (scheme http or https; "[::1]" for an IPv6 address);
// without a scheme it is https on port 443, without a port the scheme's.
struct S3Endpoint {
    QByteArray scheme = "https";
    QByteArray host;  // an IPv6 address keeps its brackets
    int port = 443;
    QString caFile;   // certificates to verify the peer with; empty: the system's

    // Null for a setting that names no usable host: empty, white space or
    // control characters, a user part, a path, an unknown scheme or a port
    // outside 1-65535.
    static std::optional<S3Endpoint> parse(const QString& setting, const QString& caFile = QString());
    // "host" or "host:port" when the port is not the scheme's own.
    QByteArray hostHeader() const;
    bool operator==(const S3Endpoint&) const = default;
};

// Whether the S3 host setting is one the store can use (what the setup
// program checks before it saves a host).
bool isValidS3HostSetting(const QString& setting);

class S3Config {
public:
    static constexpr const char* kAmzHeaderPrefix = "x-amz-";
    static constexpr int kHttpsPort = 443;
    static constexpr int kHttpPort = 80;
    static constexpr const char* kHttpsScheme = "https";
    static constexpr const char* kHttpScheme = "http";

    // A connection that makes no progress is given up: connecting may take
    // this long, and a transfer that moves fewer than kLowSpeedBytes a second
    // for kLowSpeedSeconds ends.
    static constexpr long kConnectTimeoutSeconds = 30;
    static constexpr long kLowSpeedBytes = 1;
    static constexpr long kLowSpeedSeconds = 60;
    // How often a transfer waiting for the network looks at the pause and
    // stop flags.
    static constexpr int kGatePollMs = 100;
    static constexpr long kReceiveBufferBytes = 32768;

    // "%a, %d %b %Y %H:%M:%S +0000" in UTC with English day and month names
    // whatever the process locale; empty when the time cannot be converted.
    static QByteArray httpDate();
    static QByteArray httpDate(std::time_t when);

    // The verb, the Content-MD5, Content-Type and Date values (each on its
    // own line, empty when absent; header names match in any case), then
    // "/" + bucket and, with a key, "/" + escapedKey. The sub-resources acl,
    // torrent and logging of the query are appended; list parameters are not.
    static QByteArray stringToSign(const QByteArray& verb, const QByteArray& bucket, const QByteArray& escapedKey,
                                   const S3Query& query, const S3HeaderMap& headers);
    // Base64 of the HMAC-SHA1 of the text keyed with the secret key (28
    // characters); empty when the HMAC cannot be computed.
    static QByteArray signature(const QByteArray& secretKey, const QByteArray& text);
    // The query of a bucket listing; empty values are left out, max-keys only
    // when above 0. Values are as given: the request escapes them.
    static S3Query listQuery(const QByteArray& prefix, const QByteArray& marker, int maxKeys,
                             const QByteArray& delimiter);

    static QByteArray verbText(S3Verb verb);
};
