/*
 * Lists volumes, subfolders and file versions from the catalog and builds their paths on disk. A
 * listing first settles which catalog entry stands for the folder, then reads subfolders and files
 * through one ListingSession. The records it lists go into two locked caches, which later path and
 * version lookups use before they turn to the catalog. Paths come from following parent ids up to
 * an entry whose parent is 0.
 */
#include "restore_browser/NseEngine.h"

#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/VolumeHelpers.h"
#include "shellkit/NSEItem.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/ListingSession.h"
#include "restore_browser/NseAdmin.h"
#include "restore_browser/NseDatabase.h"
#include "restore_browser/RestoreLogLifetime.h"
#include "restore_browser/RestoreRun.h"
#include "restore_browser/ViewOptions.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <curl/curl.h>

using namespace platform;

namespace {

// The table suffix of a volume, or nothing for a text of any other form.
std::optional<QString> tableSuffix(const QString& volid)
{
    // Table names cannot be bound as values, so the methods that put a volid into their SQL pass
    // it through here or check it with isVolumeId first.
    if (!isVolumeId(volid))
        return std::nullopt;
    return volid;
}

bool run(QSqlQuery& query, const QString& sql, const QVariantList& values = {})
{
    if (!query.prepare(sql))
        return false;
    // Values are bound in the order of the question marks. After a successful exec the query
    // stands before its first row, so callers still have to call next.
    for (const QVariant& value : values)
        query.addBindValue(value);
    return query.exec();
}

DentryRecord dentryFromRow(const QSqlQuery& query, const QString& volid)
{
    // Columns in table order: dentry_id, name, frn, pfrn, attrs, deleted, pid.
    DentryRecord record;
    record.volid = volid;
    record.dentryId = query.value(0).toLongLong();
    record.name = query.value(1).toString();
    record.frn = query.value(2).toLongLong();
    record.pfrn = query.value(3).toLongLong();
    record.attrs = query.value(4).toString();
    // Column 5, deleted, is selected but not kept, hence the step from 4 to 6. Both listing
    // queries and loadDentry must keep this column order.
    record.pid = query.value(6).toLongLong();
    return record;
}

// "yyyy-MM-dd hh:mm:ss" read by hand: a parse through the local zone costs
// more than the rest of a listed row.
QDateTime saveTimeOf(const QVariant& value)
{
    const QString text = value.toString();
    // The pattern takes 19 characters; whatever follows them is ignored.
    if (text.size() < 19)
        return {};
    int fields[6] = {};
    constexpr int kStarts[6] = {0, 5, 8, 11, 14, 17};
    constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
    constexpr char kAfter[6] = {'-', '-', ' ', ':', ':', 0};
    // For "2024-03-09 07:05:30", field 1 starts at 5 and is 2 wide: '0' and '3' give 0 * 10 + 3 =
    // 3, and the character at 5 + 2 = 7 must be '-'. The seconds have 0 in kAfter, so nothing is
    // checked behind them.
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < kWidths[i]; ++k) {
            const QChar c = text.at(kStarts[i] + k);
            if (c.unicode() < '0' || c.unicode() > '9')
                return {};
            fields[i] = fields[i] * 10 + (c.unicode() - '0');
        }
        if (kAfter[i] && text.at(kStarts[i] + kWidths[i]) != QLatin1Char(kAfter[i]))
            return {};
    }
    // The digit checks let a month 13 or an hour 25 through; these are refused here.
    const QDate date(fields[0], fields[1], fields[2]);
    const QTime time(fields[3], fields[4], fields[5]);
    if (!date.isValid() || !time.isValid())
        return {};
    // The digits are taken as they stand and labelled UTC, with no shift to or from the local
    // zone.
    return QDateTime(date, time, Qt::UTC);
}

template <typename Record>
std::optional<Record> findRecord(const std::map<QString, QHash<int64_t, Record>>& records, const QString& volid,
                                 int64_t id)
{
    // find rather than operator[], so that asking for an unknown volume does not add it. The
    // record is returned as a copy, which stays valid after the caller's lock is released.
    const auto volume = records.find(volid);
    if (volume == records.end())
        return std::nullopt;
    const auto entry = volume->second.constFind(id);
    if (entry == volume->second.constEnd())
        return std::nullopt;
    return *entry;
}

}  // namespace

// Accepts text that can be exactly one step of a path: a slash would add steps, ".." would climb,
// and a zero character would end the name early in system calls.
bool isSafePathComponent(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains('/') &&
           !name.contains(QChar(0));
}

// For example, "a.txt" with repeat 2 becomes "a.txt.$DELETED$.2".
QString deletedName(const QString& name, int repeat) { return name + QStringLiteral(".$DELETED$.") + QString::number(repeat); }

void DentryCache::put(const DentryRecord& record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The volume's table is created on first use, and a record with the same id is replaced.
    records_[record.volid].insert(record.dentryId, record);
}

void DentryCache::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

std::optional<DentryRecord> DentryCache::find(const QString& volid, int64_t dentryId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return findRecord(records_, volid, dentryId);
}

bool DentryCache::attributeBlock(const QString& volid, int64_t dentryId, AttributeBlock& block) const
{
    // find takes the mutex itself; holding it here as well would deadlock, as std::mutex cannot be
    // locked twice by one thread.
    const std::optional<DentryRecord> record = find(volid, dentryId);
    return record && decodeAttributes(record->attrs, block);
}

std::optional<QString> DentryCache::volumeRootName(const QString& volid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto volume = records_.find(volid);
    if (volume == records_.end())
        return std::nullopt;
    // Searches only what is cached, one record after another: until the volume's root entry has
    // been put, the answer is nothing.
    for (const DentryRecord& record : volume->second) {
        if (record.pid == 0)
            return rootEntryName(record.name);
    }
    return std::nullopt;
}

void FileVersionCache::put(const FileVersionRecord& record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_[record.volid].insert(record.fileId, record);
}

void FileVersionCache::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

bool FileVersionCache::remove(const QString& volid, int64_t fileId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto volume = records_.find(volid);
    return volume != records_.end() && volume->second.remove(fileId) > 0;
}

std::optional<FileVersionRecord> FileVersionCache::find(const QString& volid, int64_t fileId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return findRecord(records_, volid, fileId);
}

NseEngine* NseEngine::instance()
{
    static std::mutex mutex;
    static NseEngine* engine = nullptr;
    // Held through init too, so two first callers cannot start the engine at once. After a failed
    // start ready_ stays false, and the next call tries again.
    std::lock_guard<std::mutex> lock(mutex);
    if (!engine) {
        static NseEngine theEngine;
        engine = &theEngine;
    }
    if (!engine->ready_ && !engine->init())
        return nullptr;
    return engine;
}

bool NseEngine::init()
{
    ServiceLog& log = ServiceLog::instance(QStringLiteral("TarvikNSE.log"));
    log.write(QStringLiteral("Tarvik NSE init..."));
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        log.write(QStringLiteral("Failed to initialize curl lib, cannot start engine."));
        ready_ = false;
    } else {
        ready_ = true;
    }
    administrator_ = browserUserIsAdmin();
    try {
        deleteIfFromEarlierBoot(restoreLogPath());
    } catch (const MorluxException&) {
        // No data folder: no log of an earlier run either.
    }
    return ready_;
}

bool NseEngine::enumerateFolder(const QString& volid, int64_t dentryId, uint32_t flags, ItemList& items,
                                bool latestOnly)
{
    // The session's constructor throws when the catalog cannot be opened, and that exception goes
    // on to the caller.
    ListingSession session;
    QSqlDatabase db = session.database();
    // Entry 0 without a volid is the top level, which holds volumes only. They count as folders,
    // so a caller that asks for files alone gets an empty list and success.
    if (dentryId == 0 && volid.isEmpty())
        return (flags & SHCONTF_FOLDERS) ? listCatalogVolumes(db, items) : true;
    const int64_t listed = resolveListingDentry(db, volid, dentryId);
    // The listed entry must be in the catalog, or the listing fails; once cached, it gives the
    // children's paths their starting point.
    if (!dentries_.find(volid, listed)) {
        const std::optional<DentryRecord> record = loadDentry(db, volid, listed);
        if (!record)
            return false;
        dentries_.put(*record);
    }
    // On failure items may already hold part of the list, since rows are appended as they are
    // read.
    bool result = true;
    if (flags & SHCONTF_FOLDERS) {
        result = listSubfolders(session, volid, listed, items, latestOnly);
        if (!result)
            return false;
    }
    if (flags & SHCONTF_NONFOLDERS)
        result = listFiles(session, volid, listed, items, latestOnly);
    return result;
}

bool NseEngine::listChildren(const QString& volid, int64_t dentryId, ItemList& items, bool latestOnly)
{
    ListingSession session;
    return listChildren(session, volid, dentryId, items, latestOnly);
}

bool NseEngine::listChildren(ListingSession& session, const QString& volid, int64_t dentryId, ItemList& items,
                             bool latestOnly)
{
    // Takes the session from the caller, so a walk through a tree reuses its connection,
    // statements and protected folders. There are no flags here: both kinds are listed, folders
    // first.
    QSqlDatabase db = session.database();
    const int64_t listed = resolveListingDentry(db, volid, dentryId);
    if (!listSubfolders(session, volid, listed, items, latestOnly))
        return false;
    return listFiles(session, volid, listed, items, latestOnly);
}

bool NseEngine::listCatalogVolumes(QSqlDatabase& db, ItemList& items)
{
    QSqlQuery query(db);
    if (!run(query, QStringLiteral("SELECT volid, drive, label, frn FROM vol_info")))
        return false;
    while (query.next()) {
        const QString volid = query.value(0).toString();
        // A row whose volid has another form could not name its tables, so it is left out and the
        // other volumes are still listed.
        if (!isVolumeId(volid))
            continue;
        const QString drive = rootEntryName(query.value(1).toString());
        int64_t entryId = dentryIdOfFrn(db, volid, query.value(3).toLongLong());
        // Catches both answers of dentryIdOfFrn that are not an entry, -1 for a failed query and 0
        // for no match, and uses entry 1 instead.
        if (entryId < 1)
            entryId = 1;
        DentryRecord record;
        record.volid = volid;
        record.name = drive;
        record.frn = query.value(3).toLongLong();
        record.attrs = attributeText(drive.isEmpty() ? QStringLiteral("/") : drive);
        record.dentryId = entryId;
        // Parent 0 marks a root entry: buildPath stops there, and volumeRootName looks for it.
        record.pid = 0;
        dentries_.put(record);
        // An empty drive is shown as a slash, so a volume labelled Data appears as "Data (/)".
        const QString shownDrive = drive.isEmpty() ? QStringLiteral("/") : drive;
        items.push_back(makeRef<CMorluxNSEFolder>(
            entryId, query.value(2).toString() + QStringLiteral(" (") + shownDrive + QStringLiteral(")"), volid));
    }
    return true;
}

int64_t NseEngine::dentryIdOfFrn(QSqlDatabase& db, const QString& volid, int64_t frn)
{
    const std::optional<QString> suffix = tableSuffix(volid);
    if (!suffix)
        return -1;
    QSqlQuery query(db);
    if (!run(query, QStringLiteral("SELECT MIN(dentry_id) FROM dentry_%1 WHERE frn=?").arg(*suffix), {qint64(frn)}) ||
        !query.next())
        return -1;
    // MIN without GROUP BY gives one row even when nothing matches, and its value is then NULL.
    // That becomes 0, which keeps "no such entry" apart from -1, "could not ask".
    return query.value(0).isNull() ? 0 : query.value(0).toLongLong();
}

std::optional<DentryRecord> NseEngine::loadDentry(QSqlDatabase& db, const QString& volid, int64_t dentryId)
{
    const std::optional<QString> suffix = tableSuffix(volid);
    if (!suffix)
        return std::nullopt;
    QSqlQuery query(db);
    if (!run(query,
             QStringLiteral("SELECT dentry_id, name, frn, pfrn, attrs, deleted, pid FROM dentry_%1 WHERE dentry_id=?")
                 .arg(*suffix),
             {qint64(dentryId)}) ||
        !query.next())
        return std::nullopt;
    return dentryFromRow(query, volid);
}

std::optional<RecordedOwner> NseEngine::recordedOwner(const QString& volid, int64_t id, bool folder)
{
    // Opens a catalog connection for this one question; a caller with many items does better to
    // ask its own ListingSession. A catalog that cannot be opened counts as no recorded owner.
    try {
        ListingSession session;
        return session.recordedOwner(volid, id, folder);
    } catch (const MorluxException&) {
        return std::nullopt;
    }
}

int64_t NseEngine::resolveListingDentry(QSqlDatabase& db, const QString& volid, int64_t dentryId)
{
    // Swaps the entry for another only when its folder is on disk, on its own volume and hidden:
    // the folder's file id is then looked up in the catalog. If entries 12 and 40 both carry that
    // id, a request for 40 lists 12, the smallest. Any step that fails gives back the entry asked
    // for.
    const QString path = folderPath(volid, dentryId);
    // File ids are unique only within one filesystem, so an id read from another volume at the
    // same place could match an unrelated entry.
    if (path.isEmpty() || onOtherVolume(volid, driveRoot(path)))
        return dentryId;
    const QFileInfo info(path);
    if (!info.exists() || !info.isHidden())
        return dentryId;
    uint64_t frn = 0;
    if (!fileIdOf(path, frn))
        return dentryId;
    const int64_t current = dentryIdOfFrn(db, volid, static_cast<int64_t>(frn));
    return current > 0 ? current : dentryId;
}

bool NseEngine::onOtherVolume(const QString& volid, const QString& mountPoint)
{
    constexpr int64_t kRememberMs = 5000;
    const QString key = volid + QLatin1Char('\n') + mountPoint;
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    {
        std::lock_guard<std::mutex> lock(volumeMutex_);
        const auto found = volumeChecks_.constFind(key);
        // An answer is used for less than 5000 ms: one from 10000 still serves at 14999 and is
        // renewed at 15000. The last condition drops answers that lie in the future after the
        // clock was set back.
        if (found != volumeChecks_.constEnd() && now - found->checkedAtMs < kRememberMs && now >= found->checkedAtMs)
            return found->other;
    }
    // Done without the lock, so that a slow check does not hold up other threads. Two threads may
    // both check the same key; the later insert stays.
    const bool other = isOnOtherVolume(volid, mountPoint);
    std::lock_guard<std::mutex> lock(volumeMutex_);
    volumeChecks_.insert(key, VolumeCheck{other, now});
    return other;
}

bool NseEngine::isIncludedFolder(ListingSession& session, const QString& volid, const QString& path)
{
    // With another volume at the mount point, the hidden state of whatever lies at this path says
    // nothing about the catalog's folder, so the look at the disk is skipped.
    const bool moved = onOtherVolume(volid, driveRoot(path));
    if (!readShowHidden() && !moved) {
        const QFileInfo info(path);
        if (info.exists() && info.isHidden())
            return false;
    }
    // Nothing means that the folders could not be read, and the folder is then left out, just as
    // with an empty list.
    const std::optional<QStringList> included = session.includedFolders(volid);
    if (!included)
        return false;
    // The protected folders are kept relative to the volume's mount point.
    const QString drive = dentries_.volumeRootName(volid).value_or(driveLetter(path));
    for (const QString& relative : *included) {
        const QString folder = drive + relative;
        // Compared both ways, so that folders on the way to a protected one are listed too. With
        // /home/u/docs protected, /home leads there and /home/u/docs/a lies inside, so both are
        // shown, while /etc is not.
        const bool related = moved ? (isUnderPath(folder, path) || isUnderPath(path, folder))
                                   : (isUnder(folder, path) || isUnder(path, folder));
        if (related)
            return true;
    }
    return false;
}

bool NseEngine::listSubfolders(ListingSession& session, const QString& volid, int64_t parentId, ItemList& items,
                               bool latestOnly)
{
    const std::optional<QString> suffix = tableSuffix(volid);
    if (!suffix)
        return false;
    // latestOnly outweighs the view option, so its callers get one entry per name whatever the
    // user has chosen to see.
    const bool everyEntry = !latestOnly && readShowVersions();
    // In the grouped form SQLite takes the plain columns from the row that holds the MAX, so frn,
    // attrs and the rest belong to the newest entry of that name. Both forms return the same
    // columns in the same order for dentryFromRow.
    const QString sql = everyEntry
        ? QStringLiteral("SELECT dentry_id, name, frn, pfrn, attrs, deleted, pid FROM dentry_%1 WHERE pid=? "
                         "ORDER BY name, dentry_id DESC")
        : QStringLiteral("SELECT MAX(dentry_id) AS id, name, frn, pfrn, attrs, deleted, pid FROM dentry_%1 "
                         "WHERE pid=? GROUP BY name");
    QSqlQuery* prepared = session.prepared(sql.arg(*suffix));
    if (!prepared)
        return false;
    QSqlQuery& query = *prepared;
    query.bindValue(0, qint64(parentId));
    if (!query.exec())
        return false;
    QString previous;
    bool first = true;
    int repeat = 0;
    while (query.next()) {
        const DentryRecord record = dentryFromRow(query, volid);
        // Rows of one name come together, highest id first: entries 9, 5 and 2 named "a" get
        // repeats 0, 1 and 2 and show as "a", "a.$DELETED$.1" and "a.$DELETED$.2". Rows skipped
        // below are counted as well, so the numbers do not depend on what is shown. In the grouped
        // form the repeat stays 0.
        repeat = (!first && record.name == previous) ? repeat + 1 : 0;
        previous = record.name;
        first = false;
        // Built from the parent's id and this row's name, before the row is cached. A name that is
        // not a safe path component gives an empty path, and the row is dropped.
        const QString path = folderPath(volid, record.pid, record.name);
        if (path.isEmpty() || !isIncludedFolder(session, volid, path))
            continue;
        dentries_.put(record);
        items.push_back(
            makeRef<CMorluxNSEFolder>(record.dentryId, repeat > 0 ? deletedName(record.name, repeat) : record.name, volid));
    }
    // next returns false both at the end and on an error; only lastError tells them apart, and it
    // must be read before finish, which clears it.
    const bool ok = !query.lastError().isValid();
    query.finish();
    return ok;
}

bool NseEngine::listFiles(ListingSession& session, const QString& volid, int64_t dentryId, ItemList& items,
                          bool latestOnly)
{
    const std::optional<QString> suffix = tableSuffix(volid);
    if (!suffix)
        return false;
    const bool everyVersion = !latestOnly && readShowVersions();
    // The grouped form gives one row per name: MAX(save_time) makes SQLite take the other plain
    // columns from the newest version, and COUNT(*) tells how many there are. That count sits in
    // column 7 and moves encrypted to column 8, which the reading loop has to follow.
    const QString sql = everyVersion
        ? QStringLiteral("SELECT f.file_id, f.name, i.md5, i.img_size, i.compressed_size, f.save_time, f.attrs, "
                         "f.encrypted FROM file_%1 f JOIN image i ON f.img_id=i.img_id WHERE f.pdentry_id=? "
                         "ORDER BY f.name, f.save_time")
        : QStringLiteral("SELECT f.file_id, f.name, i.md5, i.img_size, i.compressed_size, MAX(f.save_time), f.attrs, "
                         "COUNT(*), f.encrypted FROM file_%1 f JOIN image i ON f.img_id=i.img_id "
                         "WHERE f.pdentry_id=? GROUP BY f.name");
    QSqlQuery* prepared = session.prepared(sql.arg(*suffix));
    if (!prepared)
        return false;
    QSqlQuery& query = *prepared;
    query.bindValue(0, qint64(dentryId));
    if (!query.exec())
        return false;
    while (query.next()) {
        FileVersionRecord record;
        record.fileId = query.value(0).toLongLong();
        record.name = query.value(1).toString();
        record.md5 = query.value(2).toString();
        record.imgSize = query.value(3).toLongLong();
        record.compressedSize = query.value(4).toLongLong();
        // A save time that cannot be read leaves an invalid date; the version is listed all the
        // same.
        record.saveTime = saveTimeOf(query.value(5));
        record.attrs = query.value(6).toString();
        if (everyVersion) {
            record.encrypted = query.value(7).toString();
        } else {
            record.versions = query.value(7).toInt();
            record.encrypted = query.value(8).toString();
        }
        // Not among the selected columns; it is the entry the query was bound to, and versionPath
        // later starts from it.
        record.pdentryId = dentryId;
        record.volid = volid;
        items.push_back(makeRef<CMorluxFileItem>(record.fileId, record.name, volid));
        versions_.put(record);
    }
    const bool ok = !query.lastError().isValid();
    query.finish();
    return ok;
}

std::optional<FileVersionRecord> NseEngine::loadFileVersion(const QString& volid, int64_t fileId)
{
    const std::optional<QString> suffix = tableSuffix(volid);
    if (!suffix)
        return std::nullopt;
    try {
        NseConnection connection = NseConnection::openCatalog();
        // Declared after the connection, so the query is destroyed before the connection closes,
        // on early returns too.
        QSqlQuery query(connection.database());
        // The join with the dentry table leaves out a version whose folder entry is no longer in
        // the catalog, so such an id gives nothing.
        if (!run(query,
                 QStringLiteral("SELECT f.file_id, f.name, i.md5, i.img_size, i.compressed_size, f.save_time, "
                                "f.pdentry_id, f.attrs, f.encrypted FROM file_%1 f JOIN image i ON f.img_id=i.img_id "
                                "JOIN dentry_%1 d ON f.pdentry_id=d.dentry_id WHERE f.file_id=?")
                     .arg(*suffix),
                 {qint64(fileId)}) ||
            !query.next())
            return std::nullopt;
        FileVersionRecord record;
        record.fileId = query.value(0).toLongLong();
        record.name = query.value(1).toString();
        record.md5 = query.value(2).toString();
        record.imgSize = query.value(3).toLongLong();
        record.compressedSize = query.value(4).toLongLong();
        record.saveTime = saveTimeOf(query.value(5));
        record.pdentryId = query.value(6).toLongLong();
        record.attrs = query.value(7).toString();
        record.encrypted = query.value(8).toString();
        record.volid = volid;
        return record;
    } catch (const MorluxException&) {
        return std::nullopt;
    }
}

std::optional<FileVersionRecord> NseEngine::cachedVersion(const QString& volid, int64_t fileId) const
{
    return versions_.find(volid, fileId);
}

std::optional<FileVersionRecord> NseEngine::version(const QString& volid, int64_t fileId)
{
    if (std::optional<FileVersionRecord> cached = versions_.find(volid, fileId))
        return cached;
    // Only a version that was found is cached; after a miss the next call asks the catalog again.
    // A record loaded here does not get its versions count from the catalog, as the query covers a
    // single version.
    const std::optional<FileVersionRecord> loaded = loadFileVersion(volid, fileId);
    if (loaded)
        versions_.put(*loaded);
    return loaded;
}

QString NseEngine::folderPath(const QString& volid, int64_t dentryId, const QString& name)
{
    // One path is built at a time. The caches lock their own mutex inside this one, so code that
    // holds a cache's mutex must not call in here.
    std::lock_guard<std::mutex> lock(pathMutex_);
    return buildPath(volid, dentryId, name);
}

QString NseEngine::versionPath(const QString& volid, int64_t fileId, const QString& name)
{
    // Looks in the cache only: a version that has not been listed or loaded yet gives an empty
    // path, not a query.
    const std::optional<FileVersionRecord> record = versions_.find(volid, fileId);
    if (!record)
        return {};
    return folderPath(volid, record->pdentryId, name);
}

QString NseEngine::buildPath(const QString& volid, int64_t dentryId, const QString& name)
{
    // An empty name is allowed and asks for the path of the entry itself.
    if (!name.isEmpty() && !isSafePathComponent(name))
        return {};
    if (dentryId == 0)
        return name.endsWith('/') ? name : name + QLatin1Char('/');
    if (!isVolumeId(volid))
        return {};
    QStringList parts;
    QString root;
    bool reachedRoot = false;
    // Opened at the first entry missing from the cache and kept for the rest of the walk; a walk
    // served from the cache opens none.
    std::optional<NseConnection> connection;
    int64_t id = dentryId;
    // A catalog with a loop in its parent ids must not hang the walk.
    for (int depth = 0; depth < 4096 && !reachedRoot; ++depth) {
        // Climbs from the entry to its root, putting each name in front. With 7 "docs" under 3
        // "home" under a root with an empty name, parts becomes "home", "docs" and the path
        // "/home/docs"; the name "a.txt" makes it "/home/docs/a.txt".
        std::optional<DentryRecord> entry = dentries_.find(volid, id);
        if (!entry) {
            try {
                if (!connection)
                    connection.emplace(NseConnection::openCatalog());
                QSqlDatabase db = connection->database();
                entry = loadDentry(db, volid, id);
            } catch (const MorluxException&) {
            }
            // Reached when the catalog cannot be opened or has no such entry. The walk then ends
            // short of the root, and no partial path is returned.
            if (!entry)
                break;
            dentries_.put(*entry);
        }
        if (entry->pid == 0) {
            root = rootEntryName(entry->name);
            reachedRoot = true;
        } else {
            // Names from the catalog get the same check as the caller's: one with a slash or ".."
            // would lead the path somewhere else.
            if (!isSafePathComponent(entry->name))
                break;
            parts.prepend(entry->name);
            id = entry->pid;
        }
    }
    // The root must be empty or absolute, since a relative one would make the path depend on the
    // working directory. An empty result is the sign of failure that the callers test for.
    if (!reachedRoot || (!root.isEmpty() && !root.startsWith('/')) || root.contains(QChar(0))) {
        ServiceLog::instance().write(QStringLiteral("NseEngine::buildPath: no path to the volume's root for entry ") +
                                     QString::number(dentryId));
        return {};
    }
    QString path = root;
    for (const QString& part : parts)
        path += QLatin1Char('/') + part;
    // Only a bare root gets a slash at its end: an empty root gives "/" and "/mnt/d" gives
    // "/mnt/d/", while deeper folders end without one.
    if (!name.isEmpty())
        path += QLatin1Char('/') + name;
    else if (parts.isEmpty())
        path += QLatin1Char('/');
    return path;
}
