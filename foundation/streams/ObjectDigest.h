#pragma once

#include <QString>

#include <cstdint>

class BlowfishCipher;
class ISink;

// What a first pass over a file tells about the object it would be stored as:
// its name (hex MD5), Content-MD5 (Base64) and stored size.
struct ObjectDigest {
    QString md5Hex;
    QString md5Base64;
    int64_t storedSize = 0;
};

// The stored-object form of a user's file (read as the backup reads it).
// Throws MorluxException "Application exited" when transfer becomes blocked;
// errors of the file pass through.
ObjectDigest digestEncrypted(const QString& path, const BlowfishCipher& cipher);
// The same of a file the caller opened, read from its start.
ObjectDigest digestEncrypted(int openedFd, const BlowfishCipher& cipher);
// The same, handing every stored byte to keep as well (not owned; it is
// neither opened nor closed here).
ObjectDigest digestEncrypted(int openedFd, const BlowfishCipher& cipher, ISink* keep);
// The zlib stream alone, as the copies of the catalog databases are stored.
ObjectDigest digestCompressed(const QString& path);

// Fill a record's md5Hex, md5Base64 and storedSize; on a throw the record is
// left as it was.
template <class File, class Record>
void digestEncrypted(const File& file, const BlowfishCipher& cipher, Record* record)
{
    ObjectDigest digest = digestEncrypted(file, cipher);
    record->md5Hex = digest.md5Hex;
    record->md5Base64 = digest.md5Base64;
    record->storedSize = digest.storedSize;
}

template <class Record>
void digestCompressed(const QString& path, Record* record)
{
    ObjectDigest digest = digestCompressed(path);
    record->md5Hex = digest.md5Hex;
    record->md5Base64 = digest.md5Base64;
    record->storedSize = digest.storedSize;
}
