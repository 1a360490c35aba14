/*
 * Keeps the catalog's folder tree in step with the file system. Each volume has a dentry table
 * whose rows link to their parent by pid, and paths are built by walking those links upwards.
 * Change-journal records arrive in applyUsnRecord(), which turns them into creations, renames and
 * deletions of rows; a row keeps its dentry_id where possible, because stored versions hang on it.
 * Renames also adjust the protected folders in the separate options database. The journal position
 * and id are kept as well, and a changed id calls for a new full scan.
 */
#include "catalog/DBCatalog.h"

#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "catalog/UsnRecordRef.h"
#include "foundation/DriveVolumeMap.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "platform/ChangeJournal.h"
#include "platform/SystemError.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// Journal-deleted entries have pfrn = this minus their dentry_id: unique per
// entry, never a real file reference number, never minus any dentry_id.
constexpr qint64 kDeletedByJournalPfrn = -(qint64(1) << 62);

QString number(qint64 value) { return QString::number(value); }

void logFailure(const char* operation, const MorluxException& e)
{
    ServiceLog::instance().write(QStringLiteral("DBCatalog::") + QLatin1String(operation) + QLatin1Char(' ') +
                                 e.message());
}

// The volume of a journal record: the recorded drive that holds its mount
// point, or the volume mounted there.
QString volidOfRecord(const UsnRecordRef& ref)
{
    const QString volid = DriveVolumeMap::instance().volumeIdOfDrive(ref.drive);
    return volid.isEmpty() ? volumeIdOf(ref.drive) : volid;
}

// The id of the volume's current change journal; the recorder is started
// when it does not run yet.
uint64_t journalIdOf(const QString& root)
{
    auto journal = platform::openChangeJournal(QFile::encodeName(root).toStdString());
    if (!journal)
        throw MorluxException("Journal Init Failed", -1);
    platform::JournalData data;
    // Asks first and creates only when that fails: the throw is reached when the creation fails,
    // or when the second query fails after it.
    if (!journal->query(data) && !(journal->create() && journal->query(data)))
        throw MorluxException("Journal Query Failed", -1);
    return data.journalId;
}

// Compares whole path parts: "/a/b" holds "/a/b/c" but not "/a/bc", whose character after the
// prefix is 'c' and not a slash. A folder ending in a slash, such as "/", needs no such test.
// Reading at folder.size() stays in range, because a path that starts with the folder and differs
// from it is longer.
bool isSameOrBelow(const QString& folder, const QString& path)
{
    return path == folder || (path.startsWith(folder) && (folder.endsWith(QLatin1Char('/')) ||
                                                         path.at(folder.size()) == QLatin1Char('/')));
}

}  // namespace

// Returns 0 when the number is unknown as well as when the query fails, since MIN over no rows is
// NULL. Deleted rows have a negative frn and are not found by a real one. The table name can't be
// a bound value, so the volume id passes through checkedVolid() into the text.
qint64 DBCatalog::dentryIdOf(const QString& volid, qint64 frn)
{
    try {
        return selectValue(catalogConnection_,
                           QStringLiteral("SELECT MIN(dentry_id) FROM dentry_%1 WHERE frn=?").arg(checkedVolid(volid)), {frn})
            .value_or(0)
            .toLongLong();
    } catch (const MorluxException& e) {
        logFailure("dentryIdOf", e);
        return 0;
    }
}

// Only inserts, without looking up the new id. The pid is stored as given, and resolveParentIds()
// can fill it in later from the pfrn, so rows may be added before their parents.
bool DBCatalog::commitDentryNoID(const QString& volid, const DentryRecord& record)
{
    const QString statement = QStringLiteral("INSERT INTO dentry_%1 (name, frn, pfrn, attrs, pid) VALUES (?, %2, %3, ?, %4)")
                                  .arg(checkedVolid(volid), number(record.frn), number(record.pfrn), number(record.pid));
    if (execSql(catalogConnection_, statement, {record.name, record.attrs}))
        return true;
    ServiceLog::instance().write(QStringLiteral("commitDentryNoID failed"));
    ServiceLog::instance().write(statement);
    return false;
}

// Inserts the entry and finds its id again by its frn, returning 0 on failure. The lowest id wins,
// so the frn must not be in use by another row if the result is to be the new one.
qint64 DBCatalog::commitDentry(const QString& volid, const DentryRecord& record)
{
    try {
        const QString suffix = checkedVolid(volid);
        if (!execSql(catalogConnection_,
                     QStringLiteral("INSERT INTO dentry_%1 (name, frn, pfrn, attrs, pid) VALUES (?, %2, %3, ?, %4)")
                         .arg(suffix, number(record.frn), number(record.pfrn), number(record.pid)),
                     {record.name, record.attrs}))
            return 0;
        return selectValue(catalogConnection_,
                           QStringLiteral("SELECT min(dentry_id) FROM dentry_%1 WHERE frn=%2").arg(suffix, number(record.frn)))
            .value_or(0)
            .toLongLong();
    } catch (const MorluxException& e) {
        logFailure("commitDentry", e);
        return 0;
    }
}

// Sets every pid from the pfrn once all rows of a volume are there. An update that fails ends the
// walk with false, and the rows before it keep their new pid.
bool DBCatalog::resolveParentIds(const QString& volid)
{
    const QString suffix = checkedVolid(volid);
    const auto rows = selectRows(catalogConnection_, QStringLiteral("SELECT dentry_id,frn,pfrn,name FROM dentry_%1").arg(suffix));
    for (const QVariantList& row : rows.value_or(SqlRows{})) {
        const qint64 id = row.value(0).toLongLong();
        const qint64 frn = row.value(1).toLongLong();
        const qint64 pfrn = row.value(2).toLongLong();
        // Entries deleted earlier have no real parent to look up. Row 12 has pfrn -12 after
        // markDentryDeleted(), or a value at or below the constant after onDirDeleted(); both are
        // left as they are.
        if (pfrn == -id || pfrn <= kDeletedByJournalPfrn)
            continue;
        const qint64 parent = dentryIdOf(suffix, pfrn);
        // A parent that is not in the table means the entry can't be placed, so it is marked
        // deleted. A pfrn of 0 is the exception: such an entry gets pid 0 and is the top of the
        // tree.
        if (parent < 1 && pfrn != 0) {
            markDentryDeleted(suffix, frn);
            continue;
        }
        if (!execSql(catalogConnection_,
                     QStringLiteral("UPDATE dentry_%1 SET pid=%2 WHERE dentry_id=%3").arg(suffix, number(parent), number(id))))
            return false;
    }
    return true;
}

// The row stays, with its id, so that its versions can still be found. Its negated id as frn frees
// the real number for another entry and is unique within the table.
bool DBCatalog::markDentryDeleted(const QString& volid, qint64 frn)
{
    return execSql(catalogConnection_,
                   QStringLiteral("UPDATE dentry_%1 SET deleted='y', pfrn=-dentry_id, frn=-dentry_id WHERE frn=%2")
                       .arg(checkedVolid(volid), number(frn)));
}

// Row 12 gets frn -12 and pfrn -4611686018427387904 - 12 = -4611686018427387916. onDirCreated()
// tests this range to decide whether the row may be revived.
bool DBCatalog::onDirDeleted(const QString& volid, qint64 frn)
{
    // A pfrn of its own keeps two deleted folders of one name apart, and
    // tells a deleted folder, which a new folder of its name revives, from
    // one that moved out of the protected area and still lives elsewhere.
    return execSql(catalogConnection_,
                   QStringLiteral("UPDATE dentry_%1 set frn=-dentry_id,deleted='y',pfrn=%2-dentry_id WHERE frn=%3")
                       .arg(checkedVolid(volid), number(kDeletedByJournalPfrn), number(frn)));
}

// Returns null when there is no such row or the query fails; deleted rows are returned too. The
// fields are read by position from SELECT *, so the column order of the table matters: the pid is
// column 6. The attributes are not filled in.
std::unique_ptr<DentryRecord> DBCatalog::loadDentry(const QString& volid, qint64 dentryId)
{
    const auto rows = selectRows(catalogConnection_,
                                 QStringLiteral("SELECT * FROM dentry_%1 WHERE dentry_id=%2").arg(checkedVolid(volid), number(dentryId)));
    if (!rows || rows->empty())
        return nullptr;
    const QVariantList& row = rows->front();
    auto record = std::make_unique<DentryRecord>();
    record->dentryId = row.value(0).toLongLong();
    record->name = row.value(1).toString();
    record->frn = row.value(2).toLongLong();
    record->pfrn = row.value(3).toLongLong();
    record->pid = row.value(6).toLongLong();
    record->volid = volid;
    return record;
}

// Builds the path from the bottom up, putting each parent's name in front until an entry with pid
// 0 is reached. Parent 0 means that the name is itself the top, and it is returned with a slash at
// its end. If a row is missing on the way, the path holds only the parts found so far.
QString DBCatalog::dentryPath(const QString& name, qint64 parentId, const QString& volid)
{
    if (parentId == 0)
        return name.endsWith(QLatin1Char('/')) ? name : name + QLatin1Char('/');
    QString path;
    auto entry = loadDentry(volid, parentId);
    // A broken chain of pids must not loop for ever.
    for (int depth = 0; entry && depth < 4096; ++depth) {
        const QString part = entry->pid == 0 ? rootEntryName(entry->name) : entry->name;
        // An empty part for the top still gives a leading slash: "" and "docs" make "/docs".
        path = path.isEmpty() ? part : part + QLatin1Char('/') + path;
        if (entry->pid <= 0)
            break;
        entry = loadDentry(volid, entry->pid);
    }
    return name.isEmpty() ? path : joinedPath(path, name);
}

// The path within the volume, the form in which dir_includes stores its folders. The walk stops
// before the entry with pid 0, so its name is not part of the result: a folder "work" in "docs"
// below the top gives "/docs/work". The top itself gives "/", and so does an id that is not found.
QString DBCatalog::relativePath(qint64 dentryId, const QString& volid)
{
    QString path;
    int depth = 0;
    for (auto entry = loadDentry(volid, dentryId); entry && entry->pid > 0 && depth < 4096; ++depth) {
        path = QLatin1Char('/') + entry->name + path;
        entry = loadDentry(volid, entry->pid);
    }
    return path.isEmpty() ? QStringLiteral("/") : path;
}

// An unknown parent has id 0, so dentryPath() returns just the name with a slash, the same result
// as after an exception.
QString DBCatalog::fullPath(const QString& name, qint64 pfrn, const QString& volid)
{
    try {
        return dentryPath(name, dentryIdOf(volid, pfrn), volid);
    } catch (const MorluxException& e) {
        logFailure("fullPath", e);
        return name + QLatin1Char('/');
    }
}

bool DBCatalog::setDentryAttributes(const QString& volid, const QString& attrs, qint64 frn)
{
    try {
        return execSql(catalogConnection_,
                       QStringLiteral("UPDATE dentry_%1 set attrs=? WHERE frn=%2").arg(checkedVolid(volid), number(frn)),
                       {attrs});
    } catch (const MorluxException& e) {
        logFailure("setDentryAttributes", e);
        return false;
    }
}

// Records mode and owner for folders only. lstat() does not follow links, so a link to a folder is
// refused like a file.
bool DBCatalog::setDentryOwner(const QString& volid, qint64 frn, const QString& path)
{
    struct stat st {};
    if (path.isEmpty() || ::lstat(nativePath(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    try {
        // The id comes from the SELECT, so nothing is stored unless a live entry has this frn. The
        // mask drops the file type and keeps the permission, set-id and sticky bits: 040755
        // becomes 0755.
        return execSqlQuiet(catalogConnection_,
                            QStringLiteral("INSERT OR REPLACE INTO owner_dentry_%1 (dentry_id, mode, uid, gid) "
                                           "SELECT dentry_id, %2, %3, %4 FROM dentry_%1 WHERE frn=%5 AND deleted='n'")
                                .arg(checkedVolid(volid), number(st.st_mode & 07777), number(st.st_uid),
                                     number(st.st_gid), number(frn)));
    } catch (const MorluxException& e) {
        logFailure("setDentryOwner", e);
        return false;
    }
}

// Makes an entry for a folder or takes over the one that already has this name under the same
// parent. It may therefore be called again for a known folder, as resolvePathIds() does.
bool DBCatalog::onDirCreated(const QString& volid, qint64 frn, const QString& name, qint64 pfrn)
{
    const QString suffix = checkedVolid(volid);
    const qint64 parent = dentryIdOf(suffix, pfrn);
    // Parents have to be entered before their children; without a parent row the folder would have
    // no place in the tree.
    if (parent <= 0) {
        ServiceLog::instance().write(QStringLiteral("PID is zero, pfrn=") + number(pfrn) + QLatin1Char(',') + name);
        return false;
    }
    // A live entry of this name first: its folder was replaced unseen. An
    // entry whose folder moved out of the protected area is left alone.
    const qint64 found = selectValue(catalogConnection_,
                                     QStringLiteral("SELECT dentry_id FROM dentry_%1 WHERE pid=%2 AND name=? "
                                                    "AND (deleted='n' OR pfrn<=%3) "
                                                    "ORDER BY deleted='y', dentry_id LIMIT 1")
                                         .arg(suffix, number(parent), number(kDeletedByJournalPfrn)),
                                     {name})
                             .value_or(0)
                             .toLongLong();
    // Say row 12, "docs", was deleted by the journal and a new "docs" appears with frn 900: row 12
    // gets frn 900 and a real pfrn and is live again. The pid needs no change, as the row was
    // found by it.
    if (found > 0) {
        // Keeps its dentry_id and so its versions.
        return execSql(catalogConnection_,
                       QStringLiteral("UPDATE dentry_%1 SET frn=%2, deleted='n', pfrn=%3 WHERE dentry_id=%4")
                           .arg(suffix, number(frn), number(pfrn), number(found)));
    }
    const QString attrs = attributeText(dentryPath(name, parent, suffix));
    qint64 id;
    {
        SqlTransaction transaction(catalogConnection_);
        id = commitDentry(suffix, DentryRecord{suffix, name, frn, pfrn, attrs, 0, parent});
        transaction.end();
    }
    if (id > 0) {
        // Comes after the insert, because it finds the dentry_id by looking for a live row with
        // this frn.
        setDentryOwner(suffix, frn, dentryPath(name, parent, suffix));
        return true;
    }
    ServiceLog::instance().write(QStringLiteral("Failed to commit new dentry"));
    return false;
}

// Handles a changed name and a changed parent alike. What happens depends on whether the folder
// was in the protected area before and whether it is now: on the same side the row is updated, on
// a change of side it is replaced by a new one.
bool DBCatalog::onDirRenamed(const QString& volid, qint64 frn, const QString& name, qint64 pfrn)
{
    const QString suffix = checkedVolid(volid);
    const qint64 item = dentryIdOf(suffix, frn);
    const qint64 newParent = dentryIdOf(suffix, pfrn);
    // A folder without an entry came from somewhere not recorded, so for the catalog it is new.
    if (item <= 0)
        return onDirCreated(suffix, frn, name, pfrn);
    if (newParent <= 0) {
        ServiceLog::instance().write(QStringLiteral("pid is zero,dentry is not updated"));
        return false;
    }
    // Has to be read before the row changes, since the path is built from the stored names and
    // pids.
    const QString oldRel = relativePath(item, suffix);
    const QString parentRel = relativePath(newParent, suffix);
    const QString newRel = joinedPath(parentRel, name);

    // Protected folders are known by their frn: a renamed one, or one below
    // a renamed folder, keeps its row (and its selection) under the new path.
    const bool wasInside = coveredBySelectedDir(suffix, oldRel);
    // Sits between the two tests on purpose. If the protected folder "/docs" becomes "/papers",
    // the old path is tested against the old row, then the row is changed to "/papers", and the
    // new path is tested against that. Without this step in between the folder would seem to have
    // left the protected area and would lose its dentry_id.
    const bool rowsMoved = movedIncludedDirs(suffix, frn, oldRel, newRel);
    const bool isInside = coveredBySelectedDir(suffix, newRel);

    // Entries below the folder need no change: they point to it by pid, and their paths follow
    // from its new name.
    if (wasInside == isInside) {
        const QString attrs = attributeText(dentryPath(name, newParent, suffix));
        bool updated;
        {
            SqlTransaction transaction(catalogConnection_);
            updated = execSql(catalogConnection_,
                              QStringLiteral("UPDATE dentry_%1 SET name=?, pfrn=%2, attrs=?, deleted='n', pid=%3 "
                                             "WHERE dentry_id=%4")
                                  .arg(suffix, number(pfrn), number(newParent), number(item)),
                              {name, attrs});
            transaction.end();
        }
        if (rowsMoved)
            makeDbBackupDue();
        return updated;
    }
    // Moved into or out of the protected area.
    markDentryDeleted(suffix, frn);
    // The old row now has pfrn -dentry_id, which is above the range onDirCreated() revives, so
    // that row keeps the old versions. Its frn was given up too, so the id looked up after an
    // insert is that of the new row.
    onDirCreated(suffix, frn, name, pfrn);
    if (isInside) {
        // Its files are new to protection: the protected folders that now
        // hold it are scanned again (they get no row of their own).
        rescanSelectedDirsCovering(suffix, newRel);
    }
    makeDbBackupDue();
    return true;
}

// Also true for a folder above a selected one: with "/docs/work" selected, "/docs" counts as
// covered and "/music" does not. The volume id goes into the query as given, so onDirRenamed()
// passes the checked one. A query that fails counts as not covered.
bool DBCatalog::coveredBySelectedDir(const QString& volid, const QString& rel)
{
    const auto rows = selectRows(optionsConnection_,
                                 QStringLiteral("SELECT path FROM dir_includes WHERE volid='%1' AND selected='y'").arg(volid));
    for (const QVariantList& row : rows.value_or(SqlRows{})) {
        const QString folder = row.value(0).toString();
        if (isSameOrBelow(folder, rel) || isSameOrBelow(rel, folder))
            return true;
    }
    return false;
}

// Rewrites the paths of protected folders, selected or not, after a rename. Returns true when at
// least one row was changed, which tells the caller that the options differ from before.
bool DBCatalog::movedIncludedDirs(const QString& volid, qint64 frn, const QString& oldRel, const QString& newRel)
{
    const auto rows = selectRows(optionsConnection_,
                                 QStringLiteral("SELECT id, path, frn FROM dir_includes WHERE volid='%1'").arg(volid));
    bool moved = false;
    for (const QVariantList& row : rows.value_or(SqlRows{})) {
        const QString path = row.value(1).toString();
        QString newPath;
        // The renamed folder itself is known by its frn, whatever path was stored for it. Folders
        // below it keep their tail: with "/docs" renamed to "/papers", "/docs/work" becomes
        // "/papers" + "/work". An old path of "/" is left out, because it would match every row
        // and is also what relativePath() returns for an entry it can't find.
        if (row.value(2).toLongLong() == frn)
            newPath = newRel;
        else if (oldRel != QLatin1String("/") && isSameOrBelow(oldRel, path))
            newPath = newRel + path.mid(oldRel.size());
        else
            continue;
        if (newPath == path)
            continue;
        // The |= still runs the update for each remaining row after one has succeeded.
        moved |= execSql(optionsConnection_,
                         QStringLiteral("UPDATE dir_includes SET path=? WHERE id=%1").arg(number(row.value(0).toLongLong())),
                         {newPath});
    }
    return moved;
}

void DBCatalog::rescanSelectedDirsCovering(const QString& volid, const QString& rel)
{
    const auto rows = selectRows(optionsConnection_,
                                 QStringLiteral("SELECT id, path FROM dir_includes WHERE volid='%1' AND selected='y'").arg(volid));
    for (const QVariantList& row : rows.value_or(SqlRows{})) {
        // Only folders that hold the path are scanned again. Unlike in coveredBySelectedDir(), one
        // that lies below it does not count.
        if (isSameOrBelow(row.value(1).toString(), rel))
            execSql(optionsConnection_, QStringLiteral("UPDATE dir_includes SET full_scan_done='n' WHERE id=%1")
                                            .arg(number(row.value(0).toLongLong())));
    }
}

// The reason is a set of flags, so one record can carry several. They are applied in the order
// create, rename, delete, so a folder made and removed within one record ends as deleted. A
// failure is logged but does not stop the caller: the result only says whether transfers are still
// allowed.
bool DBCatalog::applyUsnRecord(const UsnRecordRef& ref)
{
    try {
        const QString volid = checkedVolid(volidOfRecord(ref));
        const qint64 frn = static_cast<qint64>(ref.record->frn);
        const qint64 pfrn = static_cast<qint64>(ref.record->parentFrn);
        const uint32_t reason = ref.record->reason;
        if (reason & platform::ReasonFileCreate)
            onDirCreated(volid, frn, ref.name, pfrn);
        if (reason & platform::ReasonRenameNewName)
            onDirRenamed(volid, frn, ref.name, pfrn);
        if (reason & platform::ReasonFileDelete)
            onDirDeleted(volid, frn);
    } catch (const MorluxException& e) {
        logFailure("applyUsnRecord", e);
    }
    return !isTransferBlocked();
}

bool DBCatalog::updateStreams(const UsnRecordRef& /*ref*/) { return true; }

bool DBCatalog::updateSecurity(const UsnRecordRef& /*ref*/) { return true; }

// Refreshes the stored attributes and, for a folder, its owner from what is on disk now. The path
// is built from the parent's entry and the name in the record.
bool DBCatalog::updateAttributes(const UsnRecordRef& ref)
{
    try {
        const QString volid = checkedVolid(volidOfRecord(ref));
        const QString path = fullPath(ref.name, static_cast<qint64>(ref.record->parentFrn), volid);
        const QString attrs = attributeText(path);
        // With no attribute text to store, the old values are kept and the record counts as
        // handled.
        if (attrs.isEmpty())
            return true;
        setDentryOwner(volid, static_cast<qint64>(ref.record->frn), path);
        return setDentryAttributes(volid, attrs, static_cast<qint64>(ref.record->frn));
    } catch (const MorluxException&) {
        ServiceLog::instance().write(QStringLiteral("DBCatalog::updateAttributes failed"));
        return false;
    }
}

// Returns -1 both when no position is stored and when reading it fails. If there are several rows,
// the last one counts.
qint64 DBCatalog::loadNextUsn(const QString& volid)
{
    try {
        const auto rows = selectRows(catalogConnection_,
                                     QStringLiteral("SELECT next_usn FROM history WHERE volid='%1'").arg(checkedVolid(volid)));
        if (!rows || rows->empty())
            return -1;
        return rows->back().value(0).toLongLong();
    } catch (const MorluxException& e) {
        logFailure("loadNextUsn", e);
        return -1;
    }
}

// Only updates, so the volume must already have its row in history for the position to be kept.
bool DBCatalog::saveNextUsn(const QString& volid, qint64 usn)
{
    return execSql(catalogConnection_,
                   QStringLiteral("UPDATE history set next_usn=%1 WHERE volid='%2'").arg(number(usn), checkedVolid(volid)));
}

bool DBCatalog::setFullScanDone(const QString& volid)
{
    return execSql(catalogConnection_,
                   QStringLiteral("UPDATE vol_info SET full_scan_done='y' WHERE volid='%1'").arg(checkedVolid(volid)));
}

bool DBCatalog::clearFullScanDone(const QString& volid)
{
    return execSql(catalogConnection_,
                   QStringLiteral("UPDATE vol_info SET full_scan_done='n' WHERE volid='%1'").arg(checkedVolid(volid)));
}

// Positions and events belong to one journal. When its id differs from the stored one, changes may
// have been missed, so the volume and the included folders must be scanned again. A volume with no
// stored id is compared as 0. If the journal can't be opened or queried, journalIdOf() throws, and
// the exception goes on to the caller.
void DBCatalog::checkJournalId(const QString& volid, const QString& root)
{
    const qint64 stored = selectValue(catalogConnection_,
                                      QStringLiteral("SELECT current_jid FROM vol_info WHERE volid='%1'").arg(volid))
                              .value_or(0)
                              .toLongLong();
    const qint64 current = static_cast<qint64>(journalIdOf(root));
    if (stored == current)
        return;
    // The flag and the new id change in one statement, so the new id is never stored without the
    // scan being asked for.
    execSql(catalogConnection_, QStringLiteral("UPDATE vol_info SET full_scan_done='n',current_jid=%1 WHERE volid='%2'")
                                    .arg(number(current), volid));
    resetIncludedDirScans(optionsConnection_);
}

bool DBCatalog::isFullScanDone(const QString& volid, const QString& root)
{
    const QString suffix = checkedVolid(volid);
    // Must come first, as it may clear the flag that is read next.
    checkJournalId(suffix, root);
    const auto rows = selectRows(catalogConnection_,
                                 QStringLiteral("SELECT full_scan_done FROM vol_info WHERE volid='%1'").arg(suffix));
    if (rows && !rows->empty() && rows->front().value(0).toString() != QLatin1String("y"))
        return false;
    // A flag alone is not enough: with an empty dentry table the scan counts as not done. A volume
    // without a row in vol_info is judged by this count alone.
    return selectValue(catalogConnection_, QStringLiteral("SELECT count(*) FROM dentry_%1").arg(suffix)).value_or(0).toLongLong() > 0;
}

// Enters each folder on the way to the given one, starting below the volume root, whose own entry
// must exist already. Returns false as soon as a part has no file id, for example because it is
// gone from the disk; the parts entered before it stay.
bool DBCatalog::resolvePathIds(const QString& volid, const QString& folder)
{
    ServiceLog::instance().write(QStringLiteral("Resolve path ids:") + folder);
    try {
        const QString suffix = checkedVolid(volid);
        // The volume root starts the walk; every folder below it gets its entry.
        const QString root = driveLetter(folder);
        const QStringList parts = pathAfterDrive(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString path = root;
        // Goes from the top down, since onDirCreated() needs the parent's row: for "docs/work",
        // "docs" is entered before "work".
        for (const QString& part : parts) {
            path += QLatin1Char('/') + part;
            uint64_t itemFrn = 0;
            uint64_t parentFrn = 0;
            if (!fileIdOf(path, itemFrn) || !fileIdOf(parentFolder(path), parentFrn))
                return false;
            onDirCreated(suffix, static_cast<qint64>(itemFrn), part, static_cast<qint64>(parentFrn));
        }
        return true;
    } catch (const MorluxException& e) {
        logFailure("resolvePathIds", e);
        return false;
    }
}
