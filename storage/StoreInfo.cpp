/*
 * Converts the store record between its fields and a text of six words, and picks the usable one
 * among stored copies. serialise() and parse() must keep the same word order; isValid() then
 * compares the checksum word with a fresh MD5 of the id and both tokens. chooseStoreInfo() parses
 * the copies in turn and stops at the first valid one.
 */
#include "storage/StoreInfo.h"

#include "foundation/MorluxException.h"
#include "storage/StoreLayout.h"

#include <QCryptographicHash>
#include <QList>

#include <algorithm>
#include <limits>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

QList<QByteArray> words(const QByteArray& text, int wanted)
{
    QList<QByteArray> result;
    qsizetype i = 0;
    while (result.size() < wanted) {
        while (i < text.size() && isSpace(text.at(i)))
            ++i;
        if (i >= text.size())
            break;
        const qsizetype start = i;
        while (i < text.size() && !isSpace(text.at(i)))
            ++i;
        result.append(text.mid(start, i - start));
    }
    // Pads with empty words so that parse() can index all six without a range check.
    while (result.size() < wanted)
        result.append(QByteArray());
    return result;
}

// An optional sign and the digits that follow it; no digits give 0, and a
// value beyond 32 bits is clamped to the end of the range.
int32_t toInt32(const QByteArray& word)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < word.size() && (word.at(i) == '+' || word.at(i) == '-'))
        negative = word.at(i++) == '-';
    int64_t value = 0;
    // One above the largest int32, so that "-2147483648" keeps its value while "2147483648" ends
    // as 2147483647. Capping at each digit also keeps value * 10 far inside 64 bits.
    const int64_t limit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    for (; i < word.size() && word.at(i) >= '0' && word.at(i) <= '9'; ++i)
        value = std::min(value * 10 + (word.at(i) - '0'), limit);
    if (negative)
        return int32_t(std::max(-value, int64_t(std::numeric_limits<int32_t>::min())));
    return int32_t(std::min(value, int64_t(std::numeric_limits<int32_t>::max())));
}

QString md5Text(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

}  // namespace

QString StoreInfo::computedChecksum() const
{
    // hostName and catalogSize are not covered, so two records that differ just there have the
    // same checksum.
    return md5Text(storeId.toLatin1() + catalogToken.toLatin1() + optionsToken.toLatin1());
}

void StoreInfo::serialise(QByteArray& bytes) const
{
    for (const QString& text : {storeId, catalogToken, optionsToken, hostName, computedChecksum()}) {
        bytes.append(text.toLatin1());
        bytes.append('\n');
    }
    bytes.append(QByteArray::number(catalogSize));
}

QByteArray StoreInfo::toBytes() const
{
    QByteArray bytes;
    serialise(bytes);
    return bytes;
}

void StoreInfo::parse(const QByteArray& text)
{
    const QList<QByteArray> w = words(text, 6);
    storeId = QString::fromLatin1(w[0]);
    catalogToken = QString::fromLatin1(w[1]);
    optionsToken = QString::fromLatin1(w[2]);
    hostName = QString::fromLatin1(w[3]);
    checksum = QString::fromLatin1(w[4]);
    catalogSize = toInt32(w[5]);
}

bool StoreInfo::isValid() const
{
    // A default record fails here: its checksum is empty, while the computed one has 32 hex
    // digits.
    return checksum == computedChecksum() && isHexDigest(storeId) && isHexDigest(catalogToken)
        && isHexDigest(optionsToken);
}

bool StoreInfo::isEmpty() const { return *this == StoreInfo(); }

bool StoreInfo::survivesTextForm() const
{
    // An empty hostName shows the need: its line vanishes between the separators, the checksum is
    // read as hostName and catalogSize as checksum, and the missing sixth word gives 0.
    StoreInfo back;
    back.parse(toBytes());
    return back.storeId == storeId && back.catalogToken == catalogToken && back.optionsToken == optionsToken &&
        back.hostName == hostName && back.catalogSize == catalogSize;
}

QString storeInfoLocation(const QString& accountKey)
{
    return md5Text(accountKey.toUtf8()) + QStringLiteral(".tarvik.sinfo");
}

QString storeInfoCopyName(int copy)
{
    return QStringLiteral("Tarvik.sinfo.") + QString::number(copy);
}

StoreInfo chooseStoreInfo(const std::vector<std::optional<QByteArray>>& copies)
{
    bool anyExists = false;
    for (const std::optional<QByteArray>& copy : copies) {
        if (!copy)
            continue;
        anyExists = true;
        StoreInfo record;
        record.parse(*copy);
        if (record.isValid())
            return record;
    }
    // Copies that exist but cannot be used must not pass for a store without any, which the empty
    // record below stands for.
    if (anyExists)
        throw MorluxException("Failed to read store info", -1);
    return StoreInfo();
}
