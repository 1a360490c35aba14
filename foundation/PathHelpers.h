#pragma once

#include "foundation/ProgramFolder.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

// Paths as the system models them: the separator is '/', case is kept. What
// a drive root is elsewhere is here the mount point of the filesystem that
// holds the path (with a trailing '/'), and the drive text is that mount
// point without its trailing '/' ("" for "/"), so that drive text followed by
// pathAfterDrive is the path again.

// The path as the system's calls take it.
std::string nativePath(const QString& path);

// True when the texts are equal or the path lies below the folder's text.
// Case-sensitive.
bool isUnderPath(const QString& folder, const QString& path);
// The same question decided by identity: walking up from the path, is one
// level the folder itself (same filesystem and inode)? Falls back to
// isUnderPath when either cannot be examined.
bool isUnder(const QString& folder, const QString& path);
// The part of the path below the folder ("b/c.txt" for "/a" and "/a/b/c.txt",
// "" for the folder itself); nothing when the path is not inside it. Another
// spelling of the folder is found by identity, as isUnder finds it; levels
// that cannot be examined (a file already gone) are passed over.
std::optional<QString> pathInside(const QString& folder, const QString& path);

QString driveRoot(const QString& path);       // "/mnt/data/x" -> "/mnt/data/"; "/" when not absolute
QString driveLetter(const QString& path);     // "/mnt/data/x" -> "/mnt/data"; "/x" -> ""
QString pathAfterDrive(const QString& path);  // "/mnt/data/x" -> "/x"
QString parentFolder(const QString& path);    // "/a/b.txt" -> "/a/"; no '/' -> the whole text
QString joinedPath(const QString& folder, const QString& name);  // "/a" or "/a/", "b" -> "/a/b"
QString withoutTrailingSlash(QString path);  // "/a//" -> "/a"; "/" stays "/"
// The name of a volume's root entry in the catalog: the drive text of its
// mount point ("/mnt/data/" -> "/mnt/data", "/" -> ""), so that the root's
// name, '/' and the names below it make a path. Applied to a stored root
// name it gives the drive text that name stands for: older catalogs named
// the root of "/" "/".
QString rootEntryName(const QString& mountPoint);
// The drive text and the first folder after it: "/home/Public" -> "/home".
// Not absolute: empty; nothing after the drive: the whole text.
QString volumeAndTopFolder(const QString& path);

// The folder that holds the users' home folders (<machine root>/home). Throws
// MorluxException "SHGetFolderPath failed to get known Folder" when missing.
QString getKnownDir();

// The inode number of a file or folder; false when it cannot be examined.
bool fileIdOf(const QString& path, uint64_t& frn);

// Base64 of the 36-byte attribute block (attributes, birth, access and
// modification times as FILETIME, size high and low); empty when missing.
QString attributeText(const QString& path);
QString attributeTextAndSize(const QString& path, int64_t& size);
// What a scan records of a file, from one look at it: its inode, size,
// attribute text and the later of its modification and change times
// (seconds since 1970 UTC). False when it cannot be examined.
struct FileScanStatus {
    uint64_t frn = 0;
    int64_t size = 0;
    QString attrs;
    int64_t changedSecs = 0;
};
bool fileScanStatus(const QString& path, FileScanStatus& status);

// The attribute bits of the block.
enum FileAttributeBits : uint32_t {
    AttributeReadOnly = 0x01,
    AttributeHidden = 0x02,
    AttributeDirectory = 0x10,
    AttributeArchive = 0x20,
};
