#pragma once

#include "catalog/CatalogRecords.h"
#include "shellkit/ShellTypes.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <ctime>
#include <optional>

// DentryRecord: one row of a volume's dentry_ table, shared with the catalog.

// One file version as the browser holds it.
struct FileVersionRecord {
    int64_t fileId = 0;
    int64_t pdentryId = 0;
    QString volid;
    int64_t imgSize = 0;
    int64_t compressedSize = 0;
    int32_t versions = 1;
    QString name;
    QString md5;
    QDateTime saveTime;  // UTC clock time as stored
    QString attrs;
    QString encrypted;  // "c", "y" or "n"
};

// Permission bits, owner and group as recorded at backup.
struct RecordedOwner {
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// The 36-byte attribute record carried by an attrs text.
struct AttributeBlock {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;  // FILETIME
    uint64_t accessTime = 0;
    uint64_t writeTime = 0;
    uint32_t sizeHigh = 0;
    uint32_t sizeLow = 0;

    uint64_t size() const { return (uint64_t(sizeHigh) << 32) | sizeLow; }
};

// Base64 of the block; false when the text is empty or not Base64. A shorter
// block leaves the rest of the fields as they were.
bool decodeAttributes(const QString& attrs, AttributeBlock& block);
// Seconds since 1970 of a FILETIME; nothing before 1900.
std::optional<int64_t> fileTimeToUnix(uint64_t fileTime);
// The stored UTC clock time shifted into the local zone by its standard bias.
QDateTime utcToLocal(const QDateTime& utc);
