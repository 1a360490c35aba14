/*
 * Splits paths into a drive text and the rest, tests whether one path lies inside another, and
 * packs file metadata into text. The drive text is the mount point without a trailing slash, and
 * empty for the root mount, so driveLetter and pathAfterDrive joined give the absolute path back.
 * Containment is tried on the text first, and by device and inode when that fails. An unreadable
 * file status ends in false, nullopt or empty text, while getKnownDir throws.
 */
#include "foundation/PathHelpers.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "platform/FileStatus.h"
#include "platform/MachineRoot.h"
#include "platform/MountTable.h"
#include "platform/SystemError.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

namespace {

constexpr int64_t kFileTimeOf1970 = 116444736000000000LL;

std::string local(const QString& path) { return path.toLocal8Bit().toStdString(); }

bool isAbsolute(const QString& path) { return path.startsWith('/'); }

QString mountPointOf(const QString& path)
{
    return QString::fromLocal8Bit(platform::mountPointOf(local(path)).c_str());
}

// "/a/b/" -> "/a"; "/a" -> "/"; "/" -> "" (no level above).
QString levelAbove(QString path)
{
    path = withoutTrailingSlash(path);
    if (path == "/")
        return {};
    const int slash = path.lastIndexOf('/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Converts a time since 1970 to 100-nanosecond ticks and shifts it to the earlier epoch: 1 second
// and 250 nanoseconds add 10000002 ticks to the constant, the remaining 50 nanoseconds being
// dropped.
uint64_t fileTime(const platform::FileTime& t)
{
    return static_cast<uint64_t>(t.seconds * 10000000LL + t.nanoseconds / 100 + kFileTimeOf1970);
}

// Callers name T explicitly because it fixes the width of the field; the byte order is
// little-endian on every host.
template <typename T>
void append(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

// Builds a fixed block of 36 bytes: 4 for the attributes, three times of 8, then the size as two
// halves of 4, high half first. A size of 0x140000000 is stored as 1 and 0x40000000. An unknown
// birth time becomes 0, and a folder has size 0. Changing the order or a width changes every
// attribute text.
QByteArray attributeBlock(const QString& path, const platform::FileStatus& status)
{
    uint32_t attributes = status.isDirectory ? AttributeDirectory : AttributeArchive;
    if (!status.hasWriteBits)
        attributes |= AttributeReadOnly;
    if (QFileInfo(path).fileName().startsWith('.'))
        attributes |= AttributeHidden;
    const uint64_t size = status.isDirectory ? 0 : status.size;
    QByteArray block;
    append<uint32_t>(block, attributes);
    append<uint64_t>(block, status.birth ? fileTime(*status.birth) : 0);
    append<uint64_t>(block, fileTime(status.access));
    append<uint64_t>(block, fileTime(status.modification));
    append<uint32_t>(block, static_cast<uint32_t>(size >> 32));
    append<uint32_t>(block, static_cast<uint32_t>(size & 0xffffffffu));
    return block;
}

}  // namespace

std::string nativePath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// The added slash keeps "/a/bc" from counting as inside "/a/b". An empty folder, the drive text of
// the root mount, holds every absolute path.
bool isUnderPath(const QString& folder, const QString& path)
{
    if (folder == path)
        return true;
    if (folder.endsWith('/'))
        return path.startsWith(folder);
    return path.startsWith(folder + '/');
}

bool isUnder(const QString& folder, const QString& path)
{
    // The same text below the folder's names reaches the same folder; only
    // another spelling of it needs the walk by identity.
    if (isAbsolute(path) && isUnderPath(folder, path))
        return true;
    const auto target = platform::fileStatus(local(folder));
    const auto start = platform::fileStatus(local(path));
    // Without both identities, or for a relative path, the text comparison alone decides.
    if (!target || !start || !isAbsolute(path))
        return isUnderPath(folder, path);
    // The inode alone is not enough: every ext4 root is inode 2.
    for (QString level = path; !level.isEmpty(); level = levelAbove(level)) {
        const auto status = platform::fileStatus(local(level));
        if (!status)
            return false;
        if (status->device == target->device && status->inode == target->inode)
            return true;
    }
    return false;
}

// A path equal to the folder gives an empty text, not nullopt. If "/srv/h" is the same directory
// as "/home", then "/srv/h/bob/x" inside "/home" gives "bob/x".
std::optional<QString> pathInside(const QString& folder, const QString& path)
{
    const auto below = [&path](const QString& level) {
        QString rest = path.mid(level.size());
        while (rest.startsWith('/'))
            rest.remove(0, 1);
        return rest;
    };
    if (isAbsolute(path) && isUnderPath(folder, path))
        return below(folder);
    const auto target = platform::fileStatus(local(folder));
    if (!target || !isAbsolute(path))
        return std::nullopt;
    for (QString level = path; !level.isEmpty(); level = levelAbove(level)) {
        const auto status = platform::fileStatus(local(level));
        // Unlike in isUnder, a level without a status is passed over, so a path that no longer
        // exists can still be placed through its remaining parents.
        if (status && status->device == target->device && status->inode == target->inode)
            return below(level);
    }
    return std::nullopt;
}

// A relative text is returned unchanged, as if it were a drive text already.
QString driveLetter(const QString& path)
{
    if (!isAbsolute(path))
        return path;
    const QString mountPoint = mountPointOf(path);
    return mountPoint == "/" ? QString() : mountPoint;
}

QString driveRoot(const QString& path)
{
    return isAbsolute(path) ? driveLetter(path) + '/' : QStringLiteral("/");
}

QString pathAfterDrive(const QString& path)
{
    return path.mid(isAbsolute(path) ? driveLetter(path).size() : 0);
}

QString joinedPath(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// "/" becomes empty here, whereas withoutTrailingSlash keeps it.
QString rootEntryName(const QString& mountPoint)
{
    QString name = mountPoint;
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    return name;
}

// The slash stays: "/a/b" gives "/a/", and "/a/" gives itself.
QString parentFolder(const QString& path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.left(slash + 1);
}

// With a mount at "/mnt/x", "/mnt/x/a/b/c" gives "/mnt/x/a". The mount point itself and a name
// directly below it come back whole.
QString volumeAndTopFolder(const QString& path)
{
    if (!isAbsolute(path))
        return {};
    const QString drive = driveLetter(path);
    const QString rest = path.mid(drive.size());  // starts with '/'
    const int slash = rest.indexOf('/', 1);
    if (rest.size() <= 1 || slash < 0)
        return path;
    return drive + rest.left(slash);
}

// Callers must be ready for the exception; PathFilter catches it and keeps its previous profile
// root.
QString getKnownDir()
{
    const QString homes = QString::fromStdString(platform::systemPath("/home"));
    if (!QFileInfo(homes).isDir()) {
        ServiceLog::instance().write("getKnownDir failed:" + numberText(platform::ErrorPathNotFound));
        throw MorluxException("SHGetFolderPath failed to get known Folder", -1);
    }
    return homes;
}

bool fileIdOf(const QString& path, uint64_t& frn)
{
    const auto status = platform::fileStatus(local(path));
    if (!status)
        return false;
    frn = status->inode;
    return true;
}

QString attributeText(const QString& path)
{
    int64_t size = 0;
    return attributeTextAndSize(path, size);
}

// One status supplies all fields, so they describe the same moment; on failure the result is left
// untouched.
bool fileScanStatus(const QString& path, FileScanStatus& result)
{
    const auto status = platform::fileStatus(local(path));
    if (!status)
        return false;
    result.frn = status->inode;
    result.size = status->isDirectory ? 0 : static_cast<int64_t>(status->size);
    result.attrs = QString::fromLatin1(attributeBlock(path, *status).toBase64());
    // The change time also moves when only metadata changes or the modification time is set back,
    // so the later of the two is taken.
    result.changedSecs = std::max(status->modification.seconds, status->change.seconds);
    return true;
}

// On failure the text is empty and size keeps the caller's value.
QString attributeTextAndSize(const QString& path, int64_t& size)
{
    const auto status = platform::fileStatus(local(path));
    if (!status)
        return {};
    size = status->isDirectory ? 0 : static_cast<int64_t>(status->size);
    return QString::fromLatin1(attributeBlock(path, *status).toBase64());
}
