#pragma once

#include "catalog/CatalogRecords.h"
#include "catalog/FolderSaveTimes.h"

#include <QFileInfo>
#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

class ICatalog;

// Walks one newly protected folder and queues every file in it that passes
// the filters and changed since its last stored version; also records the
// attributes of the folders it walks. It stays on the volume as its walk and
// its change records do: a nested subvolume or mount is left out, logged once
// with its path and counted.
class FolderScanner {
public:
    // Queued files written to the pending queue together, so storing can
    // start on them while the walk goes on.
    static constexpr size_t kPendingLimit = 1000;

    // volumeRoot: the mount point of the volume (of its mounted subvolume).
    FolderScanner(ICatalog* catalog, const QString& folderPath, const QString& volid, int64_t rowId,
                  const QString& volumeRoot);

    void run();
    bool scanFolder(const QString& path);
    // What the files of one folder share: its inode and catalog entry (-1
    // until the first file asks for it).
    struct Folder {
        uint64_t frn = 0;
        bool known = false;
        qint64 entryId = -1;
        bool madeNow = false;  // its entry was made by this scan: no file in it has a version
        bool timesRead = false;
        std::optional<FolderSaveTimes> saveTimes;  // read with its first file that asks
    };
    // Where an item lies: its device (each btrfs subvolume has one) and its
    // mount (0 when the kernel does not tell).
    struct Place {
        dev_t device = 0;
        uint64_t mountId = 0;
    };
    void visitFile(const QFileInfo& file, Folder& folder);
    bool isOnVolume(const QString& path) const;
    // Logs and counts a folder that lies beyond the volume; true.
    bool leaveOut(const QString& path);
    // Whether the file changed since its newest version, asked of the
    // folder's save times (read once per folder).
    bool isChanged(Folder& folder, const QString& name, qint64 changedSecs);
    // Says in the log why an entry the filters would take is not stored.
    void logNotStored(const QFileInfo& entry, const char* reason);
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
    std::optional<Place> volume_;
};

// The pending-queue record of a file on disk, or nothing when the file or its
// folder cannot be examined.
bool makeFileEntryRecord(const QFileInfo& file, const QString& volid, FileEntryRecord& record);
