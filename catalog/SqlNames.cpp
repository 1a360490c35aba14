/*
 * Character-level filters for text that ends up inside SQL: fixed-length hex checks for volume ids
 * and md5 texts, and LIKE escaping.
 */
#include "catalog/SqlNames.h"

#include "foundation/MorluxException.h"

namespace {

bool isOfForm(const QString& text, qsizetype length, bool allowUnderscore)
{
    // Length is tested first, so empty text fails; uppercase hex digits fail in the loop below.
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (allowUnderscore && u == u'_');
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

bool isValidVolid(const QString& volid) { return isOfForm(volid, 36, true); }

bool isValidMd5(const QString& md5) { return isOfForm(md5, 32, false); }

QString checkedVolid(const QString& volid)
{
    if (!isValidVolid(volid))
        throw MorluxException(QStringLiteral("Invalid volume id: ") + volid);
    return volid;
}

QString checkedMd5(const QString& md5)
{
    if (!isValidMd5(md5))
        throw MorluxException(QStringLiteral("Invalid md5: ") + md5);
    return md5;
}

QString escapeLike(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        // The backslash is escaped too, or one already in the text would act as the escape
        // character: a_5% becomes a\_5\%.
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            escaped.append(QLatin1Char('\\'));
        escaped.append(c);
    }
    return escaped;
}
