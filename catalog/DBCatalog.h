#pragma once

#include "catalog/ICatalog.h"
#include "foundation/WaitTick.h"

#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

// The catalog over three SQLite databases (catalog, options, pending), held
// open from open() to the end of the object.
//
// Threads: each connection serialises its own statements and transactions
// (DbConnection). The catalog mutex guards the version queue and the contents
// in flight and is the first lock of the order: catalog mutex, catalog
// connection, pending connection. The version flush commits the catalog and
// only then takes the pending connection, so a crash between the two leaves
// pending rows whose versions exist (found and removed by the next run),
// never a removed row without its version.
class DBCatalog : public ICatalog {
    friend class StoreAudit;

public:
    explicit DBCatalog(const QString& catalogPath);
    ~DBCatalog() override;
    DBCatalog(const DBCatalog&) = delete;
    DBCatalog& operator=(const DBCatalog&) = delete;

    // Runs after the catalog connection is open: schema and store id row, then
    // the options and pending databases. readStoreId's MorluxException passes
    // to the caller. On failure the connections are closed again.
    bool open() override;
    void close() override;

    // Versions and content images.
    bool queueVersion(StoreRecord* record) override;
    bool addVersion(StoreRecord* record) override;
    bool flushIfFull() override;
    bool flushVersions() override;
    void setObjectStore(IStore* store) override { objectStore_ = store; }
    qint64 findImage(const QString& md5) override;
    bool hasImage(const QString& md5) override;
    void dropInFlight(const QString& md5) override;
    bool isChangedSinceLastVersion(const QString& volid, const QFileInfo& file) override;
    bool isChangedSince(const QString& volid, qint64 parentId, const QString& name, qint64 changedSecs) override;
    std::optional<FolderSaveTimes> saveTimesIn(const QString& volid, qint64 parentId) override;

    bool addVolume(const QString& root, const QString& volid, const QString& label) override;
    void foldersToScan(const QString& root, const QString& volid, QList<FolderToScan>& folders) override;
    bool refreshFilters() override;
    DbConnection& catalogDb() override { return catalogConnection_; }
    DbConnection& optionsDb() override { return optionsConnection_; }
    DbConnection& pendingDb() override { return pendingConnection_; }
    bool hasSelectedDirs(const QString& volid) override;

    // Directory entries and journal records.
    bool saveNextUsn(const QString& volid, qint64 usn) override;
    qint64 dentryIdOf(const QString& volid, qint64 frn) override;
    QString fullPath(const QString& name, qint64 pfrn, const QString& volid) override;
    qint64 commitDentry(const QString& volid, const DentryRecord& record) override;
    bool commitDentryNoID(const QString& volid, const DentryRecord& record) override;
    bool resolveParentIds(const QString& volid) override;
    bool setDentryAttributes(const QString& volid, const QString& attrs, qint64 frn) override;
    bool setDentryOwner(const QString& volid, qint64 frn, const QString& path) override;
    bool clearFullScanDone(const QString& volid) override;
    qint64 loadNextUsn(const QString& volid) override;
    bool updateStreams(const UsnRecordRef& ref) override;
    bool updateSecurity(const UsnRecordRef& ref) override;
    bool updateAttributes(const UsnRecordRef& ref) override;
    bool applyUsnRecord(const UsnRecordRef& ref) override;
    bool setFullScanDone(const QString& volid) override;
    bool isFullScanDone(const QString& volid, const QString& root) override;
    bool resolvePathIds(const QString& volid, const QString& folder) override;
    bool addDataVolume(const QString& root, const QString& volid) override;

    // Snapshots, history and totals.
    QString getLatestCataDBToken(int32_t& size) override;
    QString getLatestCataDBToken() override;
    bool hasImages() override;
    QString lastSnapshotGuid(const QString& volid) override;
    void markSnapshotPending(const QString& volid) override;
    void markSnapshotCreated(const QString& volid, const QUuid& snapshotSetId) override;
    void markAllSnapshotsDeleted() override;
    void markSnapshotDeleted(const QString& volid) override;
    bool isSnapshotDue(const QString& volid) override;
    // Whether a queued row of the volume is of a dynamic type.
    bool hasQueuedDynamicFiles(const QString& volid);
    void makeSnapshotDue(const QString& volid) override;
    bool setLastProtection() override;
    bool readTotals(CatalogTotals& totals) override;
    void publishTotals() override;
    bool addHistory(const QString& volid, qint64 usn) override;

    // Version limit, retention and excluded types.
    void applyVersionLimit(IStore* store) override;
    void applyRetentionDays(IStore* store) override;
    void removeExcludedFiles(const QString& volid) override;

    // The steps of the rules above. Versions are removed from the catalog
    // (lowering their contents' rcnt); the orphan collection then deletes the
    // contents no version uses, from the store and the image table.
    qint64 imageCount();
    // The volumes of vol_info; with all false only those mounted now.
    QStringList catalogVolumes(bool all);
    void limitVersionsOfVolume(const QString& volid, IStore* store);
    // Clean-up mode only: when every volume's count was read and no version
    // is left anywhere, every content is unused and goes. False when nothing
    // was done.
    bool resetUnusedImages(IStore* store, const QStringList& volids);
    // An empty volid skips the clean-up purge of the volume.
    void collectOrphanImages(IStore* store, const QString& volid);
    void expireVersions(const QString& volid, IStore* store, int days);
    void sweepDeletedDentries(const QString& volid);
    // The versions removed; -1 when the rows could not be read.
    int removeExcludedSuffix(const QString& volid, const QString& suffix);
    // Walks the store: deletes every object that no image row names, checks
    // against its name each object that begins with the day's hexadecimal
    // digit (the day number modulo 16; a store that checks without reading
    // may check them all), and marks the contents whose object is missing or
    // found damaged so that the next file with that content stores it
    // again. day: days since 1970-01-01 UTC. False when the walk did not
    // finish.
    bool auditStore(IStore* store, int64_t day);
    // Contents marked by auditStore and not stored again since.
    QStringList lostContents();
    // The next look-up of stored contents reads the image table afresh: every
    // change that may make a content not live calls this, and so does each
    // run of the queue, which so sees what other connections changed.
    void forgetLiveImages() { liveImagesStale_ = true; }

    // The pending-file queue.
    void processPendingFiles(IPendingFileProcessor* processor, const QString& volid) override;
    void incPendingTryCount(qint64 pendingId) override;
    void parkPendingFile(qint64 pendingId) override;
    bool clearPendingFiles(const QString& volid) override;
    qint64 pendingCount(const QString& volid) override;
    qint64 pendingSize(const QString& volid) override;
    bool addPendingFile(const FileEntryRecord& record) override;
    void resetPendingTryCounts() override;

    virtual bool createDentryTables(const QString& root, const QString& volid);
    virtual bool createFileTables(const QString& volid);
    virtual QStringList catalogSchemaSql() const = 0;
    virtual QStringList fileTableSql() const = 0;
    virtual QStringList dentryTableSql() const = 0;

    QString catalogPath() const { return catalogPath_; }
    bool volumeRowExists(const QString& volid);

    // Called after the catalog commit of a flush and before its pending rows
    // go; tests use it to end the process there.
    static void (*betweenFlushCommits)();
    // Called inside the catalog transaction of a flush, after its rows were
    // written and before the commit; tests use it to end the process there.
    static void (*beforeFlushCommit)();
    // A batch is written once this many versions wait, or once the oldest
    // waited flushInterval (tests may set it before any thread runs).
    static constexpr size_t kFlushBatch = 1000;
    static std::chrono::milliseconds flushInterval;
    size_t queuedVersionCount();
    // A folder's path from its entry: the root entry's drive text, then the
    // names, '/' between (a name under no known folder ends with '/').
    QString dentryPath(const QString& name, qint64 parentId, const QString& volid);

protected:
    bool createCatalogTables();
    // Runs statements with every '#' replaced by the (checked) volid.
    bool runVolumeStatements(const QStringList& statements, const QString& volid);
    void forgetTotals();

    enum class VersionOutcome { Written, Kept, Retry };

    // Version flush steps; the catalog mutex is held, except by flushLocked,
    // which holds the flush mutex and takes the catalog mutex only briefly.
    void appendVersion(StoreRecord* record);
    bool flushLocked();
    qint64 findImageRow(const QString& md5);
    qint64 insertImage(const QString& md5);
    // Written: the version row is in the catalog (or none is due), so the
    // pending row may go.
    VersionOutcome writeVersionRow(StoreRecord& record);
    VersionOutcome writeVersionRowOnly(StoreRecord& record);
    bool versionRowExists(const StoreRecord& record);
    void moveVersionToNewest(const StoreRecord& record);
    // Records the mode, owner and group of the newest version of the
    // record's name (the one just written or moved), when the record has them.
    void recordOwner(const StoreRecord& record);
    bool deletePendingRow(qint64 pendingId);

    // Directory entries.
    std::unique_ptr<DentryRecord> loadDentry(const QString& volid, qint64 dentryId);
    // The path below the volume root ("/a/b"), as protected folders keep it.
    QString relativePath(qint64 dentryId, const QString& volid);
    bool markDentryDeleted(const QString& volid, qint64 frn);
    bool onDirCreated(const QString& volid, qint64 frn, const QString& name, qint64 pfrn);
    bool onDirRenamed(const QString& volid, qint64 frn, const QString& name, qint64 pfrn);
    bool onDirDeleted(const QString& volid, qint64 frn);
    void checkJournalId(const QString& volid, const QString& root);
    // Protected-folder rows, by their paths below the volume root.
    bool coveredBySelectedDir(const QString& volid, const QString& rel);
    bool movedIncludedDirs(const QString& volid, qint64 frn, const QString& oldRel, const QString& newRel);
    void rescanSelectedDirsCovering(const QString& volid, const QString& rel);

    // The md5 (and size) of the newest stored copy of a database file.
    QString latestDbCopy(const QString& fileName, int32_t* size);

    // Version limit and orphan collection; see CatalogLimits.cpp.
    struct VersionGroup {
        qint64 parentId = 0;
        QString name;
        qint64 count = 0;
    };
    // touchedOnly: only the files whose versions were added or moved since
    // the last whole check (watchVersionGroups says when that is enough).
    std::vector<VersionGroup> collectOverLimitGroups(const QString& volid, int limit, bool touchedOnly);
    // Makes sure the volume's added and moved versions are noted; true when
    // the noted files are all a check of this limit needs to look at.
    bool watchVersionGroups(const QString& volid, int limit);
    // A check of every noted file (or of all) ended: the notes start again.
    void versionGroupsChecked(const QString& volid, int limit);
    struct GroupsCheck {
        int limit = 0;
        QString dataVersion;
    };
    std::map<QString, GroupsCheck> versionGroupsChecked_;
    qint64 trimVersionGroups(const QString& volid, const std::vector<VersionGroup>& groups, int limit);
    qint64 trimVersionGroup(const QString& volid, qint64 parentId, const QString& name, qint64 n);
    // Deletes one version row and then lowers its content's count.
    bool removeVersion(const QString& volid, qint64 fileId, qint64 imageId);
    // Both catalog locks held (flush mutex, then catalog mutex).
    void collectOrphansLocked(IStore* store, const QString& volid);
    void purgeVolume(const QString& volid, IStore* store);
    // A content a store job or the version queue is working with; the
    // catalog mutex is held.
    bool isContentBusy(const QString& md5) const;
    // The version rows of every volume that use the content; nothing when
    // any count could not be read.
    std::optional<qint64> referencingRows(qint64 imageId);
    // An orphan whose object may go: unreferenced, count still 0 or less.
    bool mayCollect(qint64 imageId, const QString& md5);
    void markLost(const QString& md5);

    // The live contents (rcnt above 0, not lost) by md5, read once and kept
    // up to date by the flush, so that a store job learns whether content is
    // stored without waiting for the catalog connection. The catalog mutex is
    // held; false when the content is not known to be live.
    bool liveImage(const QString& md5, qint64* imageId);
    // Moves when another connection commits to the catalog (empty: unknown).
    QString dataVersion();
    // The pending queue.
    void publishPendingCounts(const QString& volid);
    void processPending(IPendingFileProcessor* processor, const QString& volid);

    std::mutex mutex_;
    std::mutex flushMutex_;

private:
    QString catalogPath_;
    DbConnection catalogConnection_;
    // The last totals read and the change marks of the catalog they were read
    // at; guarded by the catalog connection's lock, empty after open and close.
    QString totalsMark_;
    // The last walk of the image table: its sums, the triggers' sums at that
    // moment, and the data version it was made at.
    qint64 walkSums_[4] = {};
    qint64 walkCounters_[4] = {};
    QString sumsDataVersion_;
    void countTotalsWrites();
    // The image table's four sums for readTotals (nothing on failure).
    std::optional<QVariantList> imageSums(bool counting, const QString& dataVersion);
    CatalogTotals keptTotals_;
    DbConnection optionsConnection_;
    bool seedOptions_ = true;
    DbConnection pendingConnection_;
    std::vector<std::unique_ptr<StoreRecord>> versionQueue_;
    // When the oldest queued version was queued (under the catalog mutex).
    std::chrono::steady_clock::time_point oldestQueued_;
    std::atomic<IStore*> objectStore_{nullptr};
    struct Md5Key {
        uint64_t high = 0;
        uint64_t low = 0;
        bool operator==(const Md5Key&) const = default;
    };
    struct Md5KeyHash {
        size_t operator()(const Md5Key& key) const { return key.low ^ (key.high * 0x9e3779b97f4a7c15ULL); }
    };
    static std::optional<Md5Key> md5Key(const QString& md5Hex);
    std::unordered_map<Md5Key, qint64, Md5KeyHash> liveImages_;  // under the catalog mutex
    std::atomic<bool> liveImagesStale_{true};
    // Look-ups answered by the table since it was last read (under the
    // catalog mutex); past kDirectLookups the whole table is read.
    static constexpr int kDirectLookups = 200;
    int directLookups_ = 0;
    // The data version the live contents were last read at.
    QString liveImagesDataVersion_;
    // The records whose content a store job is writing, by md5. A record
    // that was queued since stays listed (without ownership) until the flush.
    std::unordered_map<QString, std::unique_ptr<StoreRecord>> inFlight_;
    // The day (by the engine's clock) of the last audit that finished. One
    // is due each day from the catalog's opening on, and runs at the first
    // version limit after a pass that wrote no version, or once it has been
    // due for kAuditWaitSeconds.
    bool isAuditDue(int64_t now, bool quietPass) const;
    static constexpr int64_t kSecondsPerDay = 24 * 3600;
    static constexpr int64_t kAuditWaitSeconds = 12 * 3600;
    std::optional<int64_t> lastAuditDay_;
    int64_t openedAt_ = 0;
    // Versions the flush committed, all told and as the last version limit saw them.
    std::atomic<uint64_t> versionsWritten_{0};
    uint64_t versionsAtLastLimit_ = 0;
};

// Flushes the catalog's queued versions at every tick while the engine waits
// for its store jobs.
class CatalogFlusher final : public WaitTick {
public:
    explicit CatalogFlusher(ICatalog* catalog) : catalog_(catalog) {}
    void tick(int64_t /*bytes*/) override { catalog_->flushVersions(); }

private:
    ICatalog* catalog_;
};
