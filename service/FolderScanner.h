#pragma once

#include "catalog/CatalogRecords.h"

#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <vector>

class ICatalog;

// Walks one newly protected folder and queues every file in it that passes
// the filters and changed since its last stored version; also records the
// attributes of the folders it walks.
class FolderScanner {
public:
    static constexpr size_t kPendingLimit = 5000;

    FolderScanner(ICatalog* catalog, const QString& folderPath, const QString& volid, int64_t rowId);

    void run();
    bool scanFolder(const QString& path);
    void visitFile(const QFileInfo& file);
    bool flushPending();
    bool flushFolderAttributes();
    bool markFullScanDone();

private:
    struct FolderAttributes {
        int64_t frn = 0;
        QString attrs;
        QString path;
    };

    ICatalog* catalog_;
    QString folderPath_;
    QString volid_;
    std::vector<FileEntryRecord> files_;
    std::vector<FolderAttributes> folders_;
    int64_t rowId_;
    bool pendingOk_ = true;
};

// The pending-queue record of a file on disk, or nothing when the file or its
// folder cannot be examined.
bool makeFileEntryRecord(const QFileInfo& file, const QString& volid, FileEntryRecord& record);
