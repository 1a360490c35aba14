/*
 * Turns stored catalog values into usable ones: an attrs text into an AttributeBlock, a FILETIME
 * into Unix seconds, a UTC clock time into a local one. decodeAttributes passes one running offset
 * through its take() calls, so their order is the byte layout.
 */
#include "restore_browser/NseRecords.h"

#include <QByteArray>
#include <QTimeZone>

#include <cstring>

namespace {

template <class T>
void take(const QByteArray& bytes, qsizetype& offset, T& field)
{
    // A field that does not fit moves the offset to the end, so later, smaller fields cannot pick
    // up its leftover bytes: of 10 bytes, attributes takes 4 and everything after it keeps its
    // value.
    if (offset + qsizetype(sizeof(T)) > bytes.size()) {
        offset = bytes.size();
        return;
    }
    std::memcpy(&field, bytes.constData() + offset, sizeof(T));
    offset += sizeof(T);
}

}  // namespace

bool decodeAttributes(const QString& attrs, AttributeBlock& block)
{
    if (attrs.isEmpty())
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(attrs.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    const QByteArray bytes = decoded.decoded.left(36);
    qsizetype offset = 0;
    take(bytes, offset, block.attributes);
    take(bytes, offset, block.creationTime);
    take(bytes, offset, block.accessTime);
    take(bytes, offset, block.writeTime);
    take(bytes, offset, block.sizeHigh);
    take(bytes, offset, block.sizeLow);
    return true;
}

std::optional<int64_t> fileTimeToUnix(uint64_t fileTime)
{
    constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;
    constexpr int64_t k1900InUnix = -2208988800LL;
    const int64_t seconds = (static_cast<int64_t>(fileTime) - kUnixEpochInFileTime) / 10000000;
    // A FILETIME of 0 gives -11644473600 and so ends here as nothing.
    if (seconds < k1900InUnix)
        return std::nullopt;
    return seconds;
}

QDateTime utcToLocal(const QDateTime& utc)
{
    if (!utc.isValid())
        return {};
    // The zone's standard offset, without daylight saving.
    // The zone is read once per process: asking again reads the zone file.
    static const QTimeZone zone = QTimeZone::systemTimeZone();
    const int offset = zone.isValid() ? zone.standardTimeOffset(utc) : 0;
    // Adding in UTC keeps daylight saving changes out of the sum; at an offset of 3600, 23:30
    // becomes 00:30 the next day.
    const QDateTime asUtc(utc.date(), utc.time(), Qt::UTC);
    const QDateTime shifted = asUtc.addSecs(offset);
    return QDateTime(shifted.date(), shifted.time());
}
