#pragma once

#include "catalog/CatalogRecords.h"
#include "platform/UniqueFd.h"

#include <QString>

#include <atomic>
#include <memory>
#include <sys/stat.h>

class FileUpload;
class ICatalog;
class IPendingFileProcessor;
class PendingFileProcessor;
class IStore;

namespace platform {
struct FileOwnership;
}

// One backup pass over one volume: its tables and directory tree, the change
// journal from the saved position, newly protected folders, the shadow-copy
// stage when due, then the queued files to store jobs. Store jobs call
// storeFile on worker threads; they only read the fields, and the pass waits
// for every job before it returns, so the engine outlives them.
class VolDataEngine {
public:
    static constexpr int kPendingRounds = 3;

    VolDataEngine(const QString& rootPath, const QString& volid, const QString& label, bool removable,
                  ICatalog* catalog, IStore* store);

    void doBackup();
    bool makeTables();
    bool doFullScan();
    void doChangeScan();
    void scanNewFolders();
    // scanNewFolders on a thread of its own while this one stores what it
    // has queued so far.
    void scanNewFoldersWhileStoring(PendingFileProcessor& processor);
    void runPendingFiles(IPendingFileProcessor& processor);

    // ownership: the file's own mode, owner and group when sourcePath is a
    // copy of ours; else the version takes the source's.
    bool storeFile(const PendingFileRow& row, const QString& path, const QString& sourcePath,
                   const platform::FileOwnership* ownership = nullptr);
    // The pass's file-access steps: the source is opened once from its
    // volume's root (no links, no mount crossed, a regular file only) and the
    // digest reads that one descriptor; the store is handed what the digest
    // kept (FileUpload).
    platform::UniqueFd openSource(const QString& sourcePath, struct stat* status, int* errnoValue) const;
    std::unique_ptr<StoreRecord> prepareRecord(const PendingFileRow& row, const QString& path, FileUpload& upload,
                                               const struct stat& status);
    // A source that could not be opened: nothing while it may open later,
    // else a settled record, logged with its reason unless the file is gone.
    std::unique_ptr<StoreRecord> settleUnopened(const PendingFileRow& row, const QString& path, int errnoValue);
    // upload: null for a settled record, which is never stored.
    // tries: the file's failed tries before this one.
    bool storeRecord(std::unique_ptr<StoreRecord> record, const QString& path, int tries, FileUpload* upload);

    // Whether the store failed as a store in this pass (it could not be
    // reached, broke off, answered with a server error, its share is gone).
    // That is not the files' doing: the pass stores no more files of the
    // volume, and they wait, their try counts as they were, for the next
    // pass, which finds the store again.
    bool storeUnreachable() const { return storeUnreachable_; }
    // Counts a file left for that reason in the pass's line; reason: the
    // store's failure, for the one log line of the pass (empty for a file
    // not tried since).
    void leaveForUnreachableStore(const QString& path, const QString& reason = QString());
    // A file whose object the store refused, with the try it used up.
    static void logRefused(const QString& path, const QString& reason, int tries);

    const QString& rootPath() const { return rootPath_; }
    const QString& volid() const { return volid_; }
    const QString& label() const { return label_; }
    bool removable() const { return removable_; }
    ICatalog* catalog() const { return catalog_; }
    IStore* store() const { return store_; }

private:
    void runStages();
    // Marks the volume's protected folders to be walked again: after the
    // journal was lost, changes in the gap are found only that way.
    void rearmFolderScans();
    bool rootExists() const;

    QString rootPath_;
    QString volid_;
    QString label_;
    bool removable_;
    ICatalog* catalog_;
    IStore* store_;
    std::atomic<bool> storeUnreachable_{false};
};

// Waits, flushing the catalog once a second, until no store job is left;
// stop does not cut this wait short.
void waitForStoreJobs(ICatalog* catalog);
