#include "catalog/DBCatalog.h"

#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "platform/FileStatus.h"
#include "platform/MountTable.h"
#include "platform/SystemError.h"
#include "storage/AccountKey.h"
#include "storage/IStore.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>

namespace {

// At most this many files over the limit are trimmed per transaction.
constexpr size_t kGroupBatch = 5000;

QString number(qint64 value) { return QString::number(value); }

void log(const QString& message) { ServiceLog::instance().write(message); }

void logFailure(const char* operation, const MorluxException& e)
{
    log(QStringLiteral("DBCatalog::") + QLatin1String(operation) + QLatin1Char(' ') + e.message());
}

void saveStatus(int32_t status)
{
    EngineState& state = engineState();
    std::lock_guard lock(state.mutex);
    state.stats.status = status;
    state.saveStats();
}

// Whether the version's file is known to be gone: its path lies on the
// volume mounted now at root (the mount point of the volume's id, with '/'),
// and asking for it says that nothing is there. Anything else, a path that
// cannot be asked included, keeps the version.
bool isGoneFromVolume(const QString& path, const QString& root)
{
    if (root.isEmpty() || !path.startsWith(QLatin1Char('/')) || !isUnderPath(root, path) || path == root)
        return false;
    // A path below another filesystem mounted inside the volume is not on it.
    QString mountPoint = QString::fromStdString(platform::mountPointOf(nativePath(path)));
    if (!mountPoint.endsWith(QLatin1Char('/')))
        mountPoint += QLatin1Char('/');
    if (mountPoint != root)
        return false;
    if (platform::fileStatus(nativePath(path)))
        return false;
    return platform::lastError() == platform::ErrorFileNotFound;
}

}  // namespace

// Version limit ----------------------------------------------------------------

qint64 DBCatalog::imageCount()
{
    return selectValue(catalogConnection_, QStringLiteral("SELECT count(*) FROM image")).value_or(0).toLongLong();
}

QStringList DBCatalog::catalogVolumes(bool all)
{
    QStringList volids;
    const auto rows = selectRows(catalogConnection_, QStringLiteral("SELECT volid FROM vol_info"));
    if (!rows)
        return volids;
    for (const QVariantList& row : *rows) {
        const QString volid = row.value(0).toString();
        if (!isValidVolid(volid))
            continue;
        if (all || !driveOfVolumeId(volid).isEmpty())
            volids.append(volid);
    }
    return volids;
}

void DBCatalog::applyVersionLimit(IStore* store)
{
    EngineState& state = engineState();
    saveStatus(StatusIdle);
    if (readMaxVersions() == 0) {
        state.resetStats();
        const qint64 images = imageCount();
        std::lock_guard lock(state.mutex);
        state.stats.itemTotal = images;
        state.stats.status = StatusCleaning;
        state.saveStats();
    }
    publishTotals();
    QStringList volids = catalogVolumes(true);
    // The catalog's own copies are versions of the data folder's volume,
    // which has no vol_info row unless a folder of it is protected.
    const QString dataVolume = dataVolumeId();
    if (isValidVolid(dataVolume) && !volids.contains(dataVolume) &&
        selectValue(catalogConnection_, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name='file_%1'").arg(dataVolume))
                .value_or(0)
                .toLongLong() > 0)
        volids.append(dataVolume);
    for (const QString& volid : volids)
        limitVersionsOfVolume(volid, store);
    resetUnusedImages(store, volids);
    const uint64_t written = versionsWritten_;
    const bool quietPass = written == versionsAtLastLimit_;
    versionsAtLastLimit_ = written;
    if (readMaxVersions() != 0 && !isTransferBlocked()) {
        const int64_t now = engineState().now();
        if (isAuditDue(now, quietPass) && auditStore(store, now / kSecondsPerDay))
            lastAuditDay_ = now / kSecondsPerDay;
    }
    {
        std::lock_guard lock(state.mutex);
        state.stats.itemTotal = 0;
        state.stats.itemsDone = 0;
        state.stats.activityStart = state.now();
        state.stats.copyBytesTotal = 0;
        state.stats.copyBytesDone = 0;
    }
    publishTotals();
    if (readMaxVersions() != 0)
        saveStatus(StatusIdle);
    else
        saveStatus(imageCount() > 0 ? StatusCleaning : StatusCleaned);
}

bool DBCatalog::isAuditDue(int64_t now, bool quietPass) const
{
    // One audit a day, so that each day's slice of the objects is read. It
    // lists the whole store, so it waits for a pass that wrote no version
    // (the files come first), for half a day at most.
    const int64_t today = now / kSecondsPerDay;
    if (lastAuditDay_ == today)
        return false;
    const int64_t dueSince = std::max(today * kSecondsPerDay, openedAt_);
    return quietPass || now - dueSince >= kAuditWaitSeconds;
}

void DBCatalog::limitVersionsOfVolume(const QString& volid, IStore* store)
{
    try {
        const QString suffix = checkedVolid(volid);
        std::lock_guard flushing(flushMutex_);
        std::lock_guard guard(mutex_);
        const int limit = readMaxVersions();
        const bool touchedOnly = watchVersionGroups(suffix, limit);
        bool whole = true;
        for (;;) {
            if (isTransferBlocked()) {
                whole = false;
                break;
            }
            const std::vector<VersionGroup> groups = collectOverLimitGroups(suffix, limit, touchedOnly);
            // A pass that removed nothing ends the loop: a version whose
            // content row is missing is counted but cannot be trimmed.
            if (groups.empty() || trimVersionGroups(suffix, groups, limit) == 0)
                break;
        }
        if (whole)
            versionGroupsChecked(suffix, limit);
        collectOrphansLocked(store, suffix);
    } catch (const MorluxException& e) {
        logFailure("limitVersionsOfVolume", e);
    }
}

bool DBCatalog::watchVersionGroups(const QString& volid, int limit)
{
    // Every file whose versions were added or moved through this connection
    // is noted in a temporary table of the connection (nothing in the
    // catalog file changes), so a check can look at those files only.
    execSql(catalogConnection_, QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS limit_touched (volid TEXT NOT NULL, "
                                               "pdentry_id INTEGER, name TEXT, UNIQUE(volid, pdentry_id, name))"));
    // Triggers made only now (or made again, after the table was dropped)
    // have not seen what came before.
    const auto existing = selectValue(catalogConnection_,
                                      QStringLiteral("SELECT count(*) FROM temp.sqlite_master WHERE type='trigger' AND "
                                                     "name IN ('limit_added_%1', 'limit_moved_%1')")
                                          .arg(volid));
    bool watching = existing && existing->toLongLong() == 2;
    const std::pair<const char*, const char*> events[] = {{"added", "INSERT"}, {"moved", "UPDATE OF pdentry_id, name"}};
    for (const auto& [name, event] : events) {
        watching = execSql(catalogConnection_,
                           QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS limit_%1_%2 AFTER %3 ON main.file_%2 BEGIN "
                                          "INSERT OR IGNORE INTO limit_touched (volid, pdentry_id, name) VALUES "
                                          "('%2', NEW.pdentry_id, NEW.name); END")
                               .arg(QLatin1String(name), volid, QLatin1String(event))) &&
                   watching;
    }
    // The files noted are all that may have gone over the limit only when
    // the last check of this volume covered every file, at the same limit,
    // and no other connection committed since.
    const auto checked = versionGroupsChecked_.find(volid);
    const QString version = dataVersion();
    return watching && checked != versionGroupsChecked_.end() && checked->second.limit == limit &&
           !version.isEmpty() && checked->second.dataVersion == version;
}

void DBCatalog::versionGroupsChecked(const QString& volid, int limit)
{
    if (execSql(catalogConnection_, QStringLiteral("DELETE FROM temp.limit_touched WHERE volid=?"), {volid}))
        versionGroupsChecked_[volid] = {limit, dataVersion()};
    else
        versionGroupsChecked_.erase(volid);
}

std::vector<DBCatalog::VersionGroup> DBCatalog::collectOverLimitGroups(const QString& volid, int limit, bool touchedOnly)
{
    std::vector<VersionGroup> groups;
    const QString suffix = checkedVolid(volid);
    const QString files = touchedOnly
        ? QStringLiteral("SELECT pdentry_id, name FROM temp.limit_touched WHERE volid='%1'").arg(suffix)
        : QStringLiteral("SELECT pdentry_id, name FROM file_%1 GROUP BY pdentry_id, name HAVING count(*)>%2")
              .arg(suffix, number(limit));
    // Only versions whose content row exists count: one without it can be
    // neither restored nor trimmed, and must not cost a good version. The
    // join is made only for the files noted since the last check, or for
    // those with too many versions at all, which the table's (pdentry_id,
    // name, img_id) index finds without it.
    const auto rows = selectRows(
        catalogConnection_,
        QStringLiteral("SELECT pdentry_id, name, count(*) as cnt FROM file_%1 INNER JOIN image ON "
                       "file_%1.img_id=image.img_id WHERE (pdentry_id, name) IN (%3) GROUP by pdentry_id, name "
                       "HAVING cnt>%2")
            .arg(suffix, number(limit), files));
    for (const QVariantList& row : rows.value_or(SqlRows{})) {
        if (isTransferBlocked() || groups.size() > kGroupBatch)
            break;
        groups.push_back({row.value(0).toLongLong(), row.value(1).toString(), row.value(2).toLongLong()});
    }
    return groups;
}

qint64 DBCatalog::trimVersionGroups(const QString& volid, const std::vector<VersionGroup>& groups, int limit)
{
    qint64 removed = 0;
    SqlTransaction transaction(catalogConnection_);
    for (const VersionGroup& group : groups) {
        if (isTransferBlocked())
            break;
        removed += trimVersionGroup(volid, group.parentId, group.name, group.count - limit);
    }
    transaction.end();
    return removed;
}

qint64 DBCatalog::trimVersionGroup(const QString& volid, qint64 parentId, const QString& name, qint64 n)
{
    const QString suffix = checkedVolid(volid);
    const auto rows = selectRows(catalogConnection_,
                                 QStringLiteral("SELECT file_id, file_%1.img_id, md5 FROM file_%1 INNER JOIN image ON "
                                                "file_%1.img_id=image.img_id WHERE pdentry_id=%2 AND name=? "
                                                "ORDER BY file_id LIMIT %3")
                                     .arg(suffix, number(parentId), number(n)),
                                 {name});
    qint64 removed = 0;
    for (const QVariantList& row : rows.value_or(SqlRows{})) {
        if (isTransferBlocked())
            break;
        if (removeVersion(suffix, row.value(0).toLongLong(), row.value(1).toLongLong()))
            ++removed;
    }
    return removed;
}

bool DBCatalog::removeVersion(const QString& volid, qint64 fileId, qint64 imageId)
{
    if (!execSql(catalogConnection_,
                 QStringLiteral("DELETE FROM file_%1 WHERE file_id=%2").arg(checkedVolid(volid), number(fileId))))
        return false;
    execSql(catalogConnection_, QStringLiteral("UPDATE image set rcnt=(rcnt-1) WHERE img_id=%1").arg(number(imageId)));
    forgetLiveImages();
    return true;
}

bool DBCatalog::resetUnusedImages(IStore* store, const QStringList& volids)
{
    if (readMaxVersions() != 0)
        return false;
    // Every count must have been read: a count that failed is not a zero.
    const auto volumes = selectRows(catalogConnection_, QStringLiteral("SELECT volid FROM vol_info"));
    if (!volumes)
        return false;
    qint64 versions = 0;
    for (const QString& volid : volids) {
        const auto count = selectValue(catalogConnection_,
                                       QStringLiteral("SELECT count(*) FROM file_%1").arg(checkedVolid(volid)));
        if (!count)
            return false;
        versions += count->toLongLong();
    }
    if (versions != 0)
        return false;
    const bool reset = execSql(catalogConnection_, QStringLiteral("UPDATE image SET rcnt=0"));
    forgetLiveImages();
    if (!reset)
        return false;
    collectOrphanImages(store, QString());
    return true;
}

// Retention --------------------------------------------------------------------

void DBCatalog::applyRetentionDays(IStore* store)
{
    const int days = readRetentionDays();
    if (days <= 0)
        return;
    for (const QString& volid : catalogVolumes(false))
        expireVersions(volid, store, days);
}

void DBCatalog::expireVersions(const QString& volid, IStore* store, int days)
{
    try {
        const QString suffix = checkedVolid(volid);
        const QString limit = QDateTime::currentDateTime().addDays(-days).toUTC().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        {
            SqlTransaction transaction(catalogConnection_);
            const auto rows = selectRows(
                catalogConnection_,
                QStringLiteral("SELECT file_id,image.img_id, pdentry_id, name FROM file_%1 INNER JOIN image ON "
                               "file_%2.img_id=image.img_id WHERE save_time<'%3'")
                    .arg(suffix, suffix, limit));
            // Empty when the volume is not mounted: then every version stays.
            const QString root = driveOfVolumeId(suffix);
            for (const QVariantList& row : rows.value_or(SqlRows{})) {
                if (isTransferBlocked())
                    break;
                const QString path = dentryPath(row.value(3).toString(), row.value(2).toLongLong(), suffix);
                if (isGoneFromVolume(path, root))
                    removeVersion(suffix, row.value(0).toLongLong(), row.value(1).toLongLong());
            }
            transaction.end();
        }
        collectOrphanImages(store, suffix);
        sweepDeletedDentries(suffix);
    } catch (const MorluxException& e) {
        logFailure("expireVersions", e);
    }
}

void DBCatalog::sweepDeletedDentries(const QString& volid)
{
    const QString suffix = checkedVolid(volid);
    SqlTransaction transaction(catalogConnection_);
    const auto rows = selectRows(
        catalogConnection_,
        QStringLiteral("SELECT dentry_id from dentry_%1 WHERE frn=-dentry_id AND deleted='y' ORDER by dentry_id DESC").arg(suffix));
    for (const QVariantList& row : rows.value_or(SqlRows{})) {
        const QString id = number(row.value(0).toLongLong());
        const auto versions =
            selectValue(catalogConnection_, QStringLiteral("SELECT count(*) FROM file_%1 WHERE pdentry_id=%2").arg(suffix, id));
        const auto children =
            selectValue(catalogConnection_, QStringLiteral("SELECT count(*) FROM dentry_%1 WHERE pid=%2").arg(suffix, id));
        if (versions && children && versions->toLongLong() == 0 && children->toLongLong() == 0)
            execSql(catalogConnection_, QStringLiteral("DELETE FROM dentry_%1 WHERE dentry_id=%2").arg(suffix, id));
    }
    transaction.end();
}

// Excluded types ---------------------------------------------------------------

void DBCatalog::removeExcludedFiles(const QString& volid)
{
    try {
        const QString suffix = checkedVolid(volid);
        const auto suffixes =
            selectRows(optionsConnection_, QStringLiteral("SELECT suffix FROM file_excludes WHERE selected='y'"));
        SqlTransaction transaction(catalogConnection_);
        for (const QVariantList& row : suffixes.value_or(SqlRows{})) {
            const QString type = row.value(0).toString();
            if (!type.isEmpty())
                removeExcludedSuffix(suffix, type);
        }
        transaction.end();
    } catch (const MorluxException& e) {
        logFailure("removeExcludedFiles", e);
    }
}

int DBCatalog::removeExcludedSuffix(const QString& volid, const QString& suffix)
{
    const QString table = checkedVolid(volid);
    const auto rows = selectRows(
        catalogConnection_,
        QStringLiteral("SELECT file_id, img_id FROM file_%1 WHERE name LIKE ? ESCAPE '\\'").arg(table),
        {QStringLiteral("%") + escapeLike(suffix)});
    if (!rows)
        return -1;
    int removed = 0;
    for (const QVariantList& row : *rows) {
        // The row goes first; only a version that went lowers its count.
        if (removeVersion(table, row.value(0).toLongLong(), row.value(1).toLongLong()))
            ++removed;
    }
    return removed;
}

// Clean-up of one volume -------------------------------------------------------

void DBCatalog::purgeVolume(const QString& volid, IStore* store)
{
    static std::atomic<int> storeInfoDeletions{0};
    const QString suffix = checkedVolid(volid);
    clearIncludedDirs(optionsConnection_);
    clearFullScanDone(suffix);
    execSql(catalogConnection_, QStringLiteral("DROP TABLE dentry_%1").arg(suffix));
    execSql(catalogConnection_, QStringLiteral("DELETE FROM vol_info WHERE volid='%1'").arg(suffix));
    execSql(catalogConnection_, QStringLiteral("DELETE FROM file_%1").arg(suffix));
    const QString key = currentAccountKey();
    if (!key.isEmpty() && storeInfoDeletions < 5) {
        store->deleteStoreInfo(key);
        ++storeInfoDeletions;
    }
    execSql(pendingConnection_,
            QStringLiteral("DELETE FROM file_pending WHERE volid='%1' AND try_cnt!=-1").arg(suffix));
}
