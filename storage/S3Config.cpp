/*
 * Turns the S3 host setting into an endpoint and builds the date, query, string to sign and
 * signature of a request. Nothing here touches the network or keeps state between calls. Failures
 * come back as an empty optional or an empty byte array. To sign a request, the caller completes
 * its headers first, the date included, passes them to stringToSign and gives the resulting text
 * to signature.
 */
#include "storage/S3Config.h"


#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

namespace {

bool hasSpaceOrControl(const QString& text)
{
    for (const QChar c : text)
        if (c.isSpace() || c.category() == QChar::Other_Control || c.unicode() == 0x7f)
            return true;
    return false;
}

// Letters, digits, '-' and '.' (a DNS name or an IPv4 address), or an IPv6
// address in brackets.
bool isHostName(const QString& host)
{
    // Only the characters between the brackets are checked, not the form of the address: for
    // "[::1]" the loop sees "::1". An empty pair "[]" is too short for this branch and fails the
    // letter test below.
    if (host.startsWith('[') && host.endsWith(']') && host.size() > 2) {
        for (const QChar c : host.mid(1, host.size() - 2))
            if (!(c.isDigit() || (c.toLower() >= 'a' && c.toLower() <= 'f') || c == ':' || c == '.'))
                return false;
        return true;
    }
    if (host.isEmpty() || host.size() > 253 || host.startsWith('.') || host.startsWith('-'))
        return false;
    for (const QChar c : host)
        if (!(c.isDigit() || (c.toLower() >= 'a' && c.toLower() <= 'z') || c == '-' || c == '.'))
            return false;
    return true;
}

QByteArray lowerAscii(QByteArray text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::optional<S3Endpoint> S3Endpoint::parse(const QString& setting, const QString& caFile)
{
    // White space around the setting is forgiven; white space inside it is refused.
    QString text = setting.trimmed();
    if (text.isEmpty() || hasSpaceOrControl(text))
        return std::nullopt;
    S3Endpoint endpoint;
    endpoint.caFile = caFile;
    const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        const QString scheme = text.left(schemeEnd).toLower();
        if (scheme != QLatin1String(S3Config::kHttpsScheme) && scheme != QLatin1String(S3Config::kHttpScheme))
            return std::nullopt;
        endpoint.scheme = scheme.toLatin1();
        endpoint.port = scheme == QLatin1String(S3Config::kHttpScheme) ? S3Config::kHttpPort : S3Config::kHttpsPort;
        text = text.mid(schemeEnd + 3);
    }
    if (text.endsWith('/'))
        text.chop(1);
    if (text.contains('/') || text.contains('@') || text.contains('?') || text.contains('#'))
        return std::nullopt;
    QString host = text;
    const qsizetype bracket = text.lastIndexOf(']');
    const qsizetype colon = text.lastIndexOf(':');
    // A colon starts a port only after a closing bracket or when it is the single one.
    // "[::1]:9000" splits into "[::1]" and 9000; in "[::1]" the last colon lies before the
    // bracket, so no port is read. A bare "::1" is not split and then fails the host test, and
    // "host:" fails because its port is empty.
    if (colon > bracket && (text.startsWith('[') || text.count(':') == 1)) {
        host = text.left(colon);
        bool ok = false;
        const int port = text.mid(colon + 1).toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return std::nullopt;
        endpoint.port = port;
    }
    if (!isHostName(host))
        return std::nullopt;
    endpoint.host = host.toLower().toLatin1();
    return endpoint;
}

QByteArray S3Endpoint::hostHeader() const
{
    // For https, port 8443 gives "host:8443" and port 443 just "host"; http on port 443 gives
    // "host:443".
    const int own = scheme == S3Config::kHttpScheme ? S3Config::kHttpPort : S3Config::kHttpsPort;
    return port == own ? host : host + ':' + QByteArray::number(port);
}

bool isValidS3HostSetting(const QString& setting) { return S3Endpoint::parse(setting).has_value(); }

QByteArray S3Config::httpDate() { return httpDate(std::time(nullptr)); }

QByteArray S3Config::httpDate(std::time_t when)
{
    // Fixed names: strftime would follow the locale the program runs in.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    // The weekday and month are used as table indexes below, so they are checked here.
    if (!gmtime_r(&when, &utc) || utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 || utc.tm_mon > 11)
        return QByteArray();
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0: time 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                                utc.tm_sec);
    return n > 0 && n < static_cast<int>(sizeof text) ? QByteArray(text, n) : QByteArray();
}

QByteArray S3Config::verbText(S3Verb verb)
{
    switch (verb) {
    case S3Verb::Get:
        return "GET";
    case S3Verb::Put:
        return "PUT";
    case S3Verb::Delete:
        return "DELETE";
    }
    // Reached only by a value outside the enum.
    return QByteArray();
}

QByteArray S3Config::stringToSign(const QByteArray& verb, const QByteArray& bucket, const QByteArray& escapedKey,
                                  const S3Query& query, const S3HeaderMap& headers)
{
    // A missing header keeps its line. A PUT of key k into bucket b with type "binary" and no MD5
    // gives "PUT", an empty line, "binary", the date and "/b/k".
    QByteArray md5, type, date;
    for (const auto& [name, value] : headers) {
        const QByteArray lower = lowerAscii(name);
        if (lower == "content-md5")
            md5 = value.trimmed();
        else if (lower == "content-type")
            type = value.trimmed();
        else if (lower == "date")
            date = value.trimmed();
    }
    QByteArray text = verb + '\n' + md5 + '\n' + type + '\n' + date + '\n';
    text += '/' + bucket;
    if (!escapedKey.isEmpty())
        text += '/' + escapedKey;
    // Only the name of a sub-resource is signed; its value in the query is left out.
    for (const char* resource : {"acl", "torrent", "logging"})
        if (query.count(resource))
            text += QByteArray("?") + resource;
    return text;
}

QByteArray S3Config::signature(const QByteArray& secretKey, const QByteArray& text)
{
    // Sized for the largest digest OpenSSL produces. SHA-1 fills 20 bytes, and length tells how
    // many to encode.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), secretKey.constData(), static_cast<int>(secretKey.size()),
              reinterpret_cast<const unsigned char*>(text.constData()), static_cast<size_t>(text.size()), digest,
              &length))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toBase64();
}

S3Query S3Config::listQuery(const QByteArray& prefix, const QByteArray& marker, int maxKeys,
                            const QByteArray& delimiter)
{
    S3Query query;
    if (!prefix.isEmpty())
        query["prefix"] = prefix;
    if (!marker.isEmpty())
        query["marker"] = marker;
    if (!delimiter.isEmpty())
        query["delimiter"] = delimiter;
    if (maxKeys > 0)
        query["max-keys"] = QByteArray::number(maxKeys);
    return query;
}
