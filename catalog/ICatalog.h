#pragma once

#include "catalog/CatalogRecords.h"
#include "catalog/DbConnection.h"
#include "catalog/FolderSaveTimes.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>

class IPendingFileProcessor;
class IStore;
class QFileInfo;
struct UsnRecordRef;

// A newly protected folder that waits for its first full scan.
struct FolderToScan {
    QString folder;  // full path: the mount point followed by the stored path
    qint64 id = 0;   // its dir_includes row
};

// The one interface through which the backup engine reads and writes what it
// remembers, in the engine's fixed order of operations.
//
// StoreRecord ownership: queueVersion and addVersion take the record. When
// addVersion returns false the record waits in the catalog's in-flight set
// and the caller may still use it until it hands it back with queueVersion
// (content stored) or gives it up with dropInFlight (store failed).
class ICatalog {
public:
    virtual ~ICatalog() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool queueVersion(StoreRecord* record) = 0;
    // True: the catalog took the record and nothing is to be stored. False:
    // the content is new; store it, then queueVersion or dropInFlight.
    virtual bool addVersion(StoreRecord* record) = 0;
    // Writes the queued versions when a batch is full or has waited long enough.
    virtual bool flushIfFull() = 0;
    // Writes the queued versions: the objects they name are made durable
    // first, then the catalog commits, then the pending rows of the versions
    // that are in the catalog go.
    virtual bool flushVersions() = 0;
    // The store whose objects the queued versions name, made durable before
    // each commit (null: its objects are durable once stored).
    virtual void setObjectStore(IStore* /*store*/) {}
    // The img_id of a live content (rcnt above 0), or -1.
    virtual qint64 findImage(const QString& md5) = 0;
    virtual bool hasImage(const QString& md5) = 0;
    // Registers the volume mounted at root and makes its tables.
    virtual bool addVolume(const QString& root, const QString& volid, const QString& label) = 0;
    virtual bool saveNextUsn(const QString& volid, qint64 usn) = 0;
    // The live entry of the folder with this frn, or 0.
    virtual qint64 dentryIdOf(const QString& volid, qint64 frn) = 0;
    virtual void foldersToScan(const QString& root, const QString& volid, QList<FolderToScan>& folders) = 0;
    virtual void processPendingFiles(IPendingFileProcessor* processor, const QString& volid) = 0;
    virtual QString fullPath(const QString& name, qint64 pfrn, const QString& volid) = 0;
    virtual void dropInFlight(const QString& md5) = 0;
    virtual void incPendingTryCount(qint64 pendingId) = 0;
    virtual void parkPendingFile(qint64 pendingId) = 0;
    virtual qint64 commitDentry(const QString& volid, const DentryRecord& record) = 0;
    virtual bool commitDentryNoID(const QString& volid, const DentryRecord& record) = 0;
    virtual bool resolveParentIds(const QString& volid) = 0;
    virtual bool clearPendingFiles(const QString& volid) = 0;
    // The md5 of the newest stored copy of the catalog database (and its
    // size), or of the options database; empty when none was stored.
    virtual QString getLatestCataDBToken(int32_t& size) = 0;
    virtual QString getLatestCataDBToken() = 0;
    virtual bool hasImages() = 0;
    virtual QString lastSnapshotGuid(const QString& volid) = 0;
    virtual void markSnapshotPending(const QString& volid) = 0;
    virtual void markSnapshotCreated(const QString& volid, const QUuid& snapshotSetId) = 0;
    virtual void markAllSnapshotsDeleted() = 0;
    virtual void markSnapshotDeleted(const QString& volid) = 0;
    virtual bool isSnapshotDue(const QString& volid) = 0;
    virtual void applyVersionLimit(IStore* store) = 0;
    virtual void applyRetentionDays(IStore* store) = 0;
    virtual void removeExcludedFiles(const QString& volid) = 0;
    // Reloads both filters; false when either kept its old contents because
    // the options database could not be read (the caller skips the stage).
    virtual bool refreshFilters() = 0;
    virtual void makeSnapshotDue(const QString& volid) = 0;
    virtual bool setLastProtection() = 0;
    virtual bool readTotals(CatalogTotals& totals) = 0;
    virtual qint64 pendingCount(const QString& volid) = 0;
    virtual qint64 pendingSize(const QString& volid) = 0;
    virtual void publishTotals() = 0;
    virtual DbConnection& catalogDb() = 0;
    virtual DbConnection& optionsDb() = 0;
    virtual DbConnection& pendingDb() = 0;
    virtual bool addPendingFile(const FileEntryRecord& record) = 0;
    virtual void resetPendingTryCounts() = 0;
    virtual bool isChangedSinceLastVersion(const QString& volid, const QFileInfo& file) = 0;
    // The same for the file name in the folder entry parentId (0 or less:
    // not known) that changed last at changedSecs (since 1970 UTC).
    virtual bool isChangedSince(const QString& volid, qint64 parentId, const QString& name, qint64 changedSecs) = 0;
    // The same question for every file of the folder entry parentId at once;
    // nothing when the catalog could not be read.
    virtual std::optional<FolderSaveTimes> saveTimesIn(const QString& volid, qint64 parentId) = 0;
    virtual bool setDentryAttributes(const QString& volid, const QString& attrs, qint64 frn) = 0;
    // Records the permission bits, owner and group the folder at path has
    // now for the live entry of frn (a catalog that keeps none ignores it).
    virtual bool setDentryOwner(const QString& /*volid*/, qint64 /*frn*/, const QString& /*path*/) { return true; }
    virtual bool clearFullScanDone(const QString& volid) = 0;
    // -1 when the volume has no journal position.
    virtual qint64 loadNextUsn(const QString& volid) = 0;
    virtual bool updateStreams(const UsnRecordRef& ref) = 0;
    virtual bool updateSecurity(const UsnRecordRef& ref) = 0;
    virtual bool updateAttributes(const UsnRecordRef& ref) = 0;
    // A folder record of the journal; false when transfer is blocked afterwards.
    virtual bool applyUsnRecord(const UsnRecordRef& ref) = 0;
    virtual bool setFullScanDone(const QString& volid) = 0;
    virtual bool addHistory(const QString& volid, qint64 usn) = 0;
    // Throws MorluxException when the volume's journal cannot be queried.
    virtual bool isFullScanDone(const QString& volid, const QString& root) = 0;
    virtual bool hasSelectedDirs(const QString& volid) = 0;
    virtual bool resolvePathIds(const QString& volid, const QString& folder) = 0;
    // The tables and root entry of the volume that holds the data folder, so
    // that the catalog's own copies can be recorded there; no vol_info row is
    // made, so a volume without protected folders stays out of the volume
    // list.
    virtual bool addDataVolume(const QString& root, const QString& volid) = 0;
};
