/*
 * Builds and recognises the names and paths of a folder store by string work alone; nothing here
 * touches the disk.
 */
#include "storage/StoreLayout.h"

#include <QRandomGenerator>

namespace {

const QString kTemporarySuffix = QStringLiteral(".tarvik-tmp");

}  // namespace

bool isHexDigest(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

QString dataRoot(const QString& rootPath)
{
    QString root = rootPath;
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    // A lone "/" becomes empty, so the result is "/.tarvik.data/" and not "//.tarvik.data/".
    if (root == QStringLiteral("/"))
        root.clear();
    return root + QStringLiteral("/.tarvik.data/");
}

QString storeFolderName(const QString& storeId)
{
    return '.' + storeId + QStringLiteral(".tarvik");
}

bool isStoreFolderName(const QString& name)
{
    // The 8 are the leading dot and the seven characters of ".tarvik": a name of 40 characters
    // leaves 32 to check.
    return name.startsWith('.') && name.endsWith(QStringLiteral(".tarvik")) && isHexDigest(name.mid(1, name.size() - 8));
}

QString objectFolder(const QString& dataDir, const QString& name)
{
    // at(8) needs nine characters, so an unchecked shorter name would read out of range.
    return dataDir + '/' + name.at(0) + '/' + name.at(8) + '/' + name.back();
}

QString temporaryPathFor(const QString& finalPath)
{
    const quint64 token = QRandomGenerator::system()->generate64();
    return finalPath + '.' + QString::number(token, 16).rightJustified(16, '0') + kTemporarySuffix;
}

bool isTemporaryName(const QString& fileName)
{
    return fileName.endsWith(kTemporarySuffix);
}
