#include "catalog/DBCatalog.h"

#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "storage/IStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace {

// How far before its save time a file's change still counts as unseen.
constexpr qint64 kSaveTimeMarginSeconds = 43200;

QString utcNowText()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// A save time ("yyyy-MM-dd hh:mm:ss", UTC) in seconds since 1970; nothing
// when it is missing or not of that form.
std::optional<qint64> utcSecondsOf(const QVariant& value)
{
    if (value.isNull())
        return std::nullopt;
    QDateTime at = QDateTime::fromString(value.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    if (!at.isValid())
        return std::nullopt;
    at.setTimeSpec(Qt::UTC);
    return at.toSecsSinceEpoch();
}

}  // namespace

void (*DBCatalog::betweenFlushCommits)() = nullptr;
void (*DBCatalog::beforeFlushCommit)() = nullptr;
std::chrono::milliseconds DBCatalog::flushInterval{1000};

void DBCatalog::appendVersion(StoreRecord* record)
{
    if (versionQueue_.empty())
        oldestQueued_ = std::chrono::steady_clock::now();
    const auto inFlight = inFlight_.find(record->md5Hex);
    if (inFlight != inFlight_.end() && inFlight->second.get() == record) {
        // Stays listed without ownership until the flush has written it.
        versionQueue_.push_back(std::move(inFlight->second));
        return;
    }
    versionQueue_.emplace_back(record);
}

bool DBCatalog::queueVersion(StoreRecord* record)
{
    std::lock_guard<std::mutex> guard(mutex_);
    appendVersion(record);
    return true;
}

bool DBCatalog::addVersion(StoreRecord* record)
{
    std::unique_lock<std::mutex> guard(mutex_);
    if (record->state == RecordSkip) {
        appendVersion(record);
        return true;
    }
    if (!isValidMd5(record->md5Hex)) {
        ServiceLog::instance().write(QStringLiteral("DBCatalog::addVersion Invalid md5: ") + record->md5Hex);
        delete record;
        return true;
    }
    std::optional<qint64> asked;
    if (liveImagesStale_ && directLookups_ < kDirectLookups) {
        // A small run asks the table itself rather than reading all of it,
        // without the catalog mutex: the query may wait for the version
        // writer's commit, and no other job should wait with it.
        ++directLookups_;
        guard.unlock();
        asked = findImage(record->md5Hex);
        guard.lock();
    }
    if (inFlight_.count(record->md5Hex) > 0) {
        // Another job is storing this content; the pending row comes back
        // with a later run, when the content is in the catalog.
        delete record;
        return true;
    }
    qint64 imageId = asked.value_or(-1);
    if (asked ? imageId == -1 : !liveImage(record->md5Hex, &imageId)) {
        inFlight_[record->md5Hex].reset(record);
        return false;
    }
    // When the file had this content before, the flush finds its row and
    // makes it the newest instead of adding one.
    record->imageId = imageId;
    record->state = RecordStored;
    appendVersion(record);
    return true;
}

QString DBCatalog::dataVersion()
{
    const auto version = selectValue(catalogConnection_, QStringLiteral("SELECT data_version FROM pragma_data_version"));
    return version ? version->toString() : QString();
}

std::optional<DBCatalog::Md5Key> DBCatalog::md5Key(const QString& md5Hex)
{
    const QByteArray bytes = QByteArray::fromHex(md5Hex.toLatin1());
    if (bytes.size() != 16)
        return std::nullopt;
    Md5Key key;
    std::memcpy(&key.high, bytes.constData(), 8);
    std::memcpy(&key.low, bytes.constData() + 8, 8);
    return key;
}

bool DBCatalog::liveImage(const QString& md5, qint64* imageId)
{
    if (liveImagesStale_.exchange(false)) {
        directLookups_ = 0;
        liveImages_.clear();
        liveImagesDataVersion_ = dataVersion();
        const auto rows = selectRows(
            catalogConnection_,
            QStringLiteral("SELECT img_id, md5 FROM image WHERE rcnt>0 AND md5 NOT IN (SELECT md5 FROM image_lost)"));
        if (!rows) {
            liveImagesStale_ = true;
            liveImagesDataVersion_.clear();
            return false;
        }
        for (const QVariantList& row : *rows) {
            if (const auto key = md5Key(row.value(1).toString()))
                liveImages_[*key] = row.value(0).toLongLong();
        }
    }
    const auto key = md5Key(md5);
    const auto found = key ? liveImages_.find(*key) : liveImages_.end();
    if (found == liveImages_.end())
        return false;
    *imageId = found->second;
    return true;
}

void DBCatalog::dropInFlight(const QString& md5)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const auto inFlight = inFlight_.find(md5);
    // A record that was queued already belongs to the queue.
    if (inFlight != inFlight_.end() && inFlight->second)
        inFlight_.erase(inFlight);
}

bool DBCatalog::flushIfFull()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (versionQueue_.empty())
            return true;
        if (versionQueue_.size() < kFlushBatch && std::chrono::steady_clock::now() - oldestQueued_ < flushInterval)
            return true;
    }
    return flushLocked();
}

bool DBCatalog::flushVersions() { return flushLocked(); }

size_t DBCatalog::queuedVersionCount()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return versionQueue_.size();
}

bool DBCatalog::flushLocked()
{
    // The queue stays open while the batch is written: workers that finish
    // meanwhile queue for the next flush instead of waiting for this one.
    std::lock_guard<std::mutex> flushing(flushMutex_);
    std::vector<std::unique_ptr<StoreRecord>> batch;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        batch.swap(versionQueue_);
    }
    if (batch.empty())
        return true;

    std::vector<qint64> written;  // pending rows whose version is in the catalog
    std::vector<qint64> retried;  // pending rows that stay, counted as a failed try
    std::vector<std::pair<QString, qint64>> live;  // contents a version now uses
    // The objects of the batch are durable before any row names them.
    IStore* store = objectStore_;
    uint64_t writtenNow = 0;
    bool committed = !store || store->makeDurable();
    if (!committed)
        ServiceLog::instance().write(QStringLiteral("The store could not make its objects durable"));
    if (committed) {
        SqlTransaction transaction(catalogConnection_);
        for (const auto& record : batch) {
            try {
                if (record->imageId == -1 && record->state != RecordSkip) {
                    record->imageId = insertImage(record->md5Hex);
                    // Its object was written afresh: a loss found earlier is mended.
                    if (record->imageId != -1)
                        execSql(catalogConnection_, QStringLiteral("DELETE FROM image_lost WHERE md5=?"), {checkedMd5(record->md5Hex)});
                }
                const VersionOutcome outcome = writeVersionRow(*record);
                if (outcome == VersionOutcome::Written)
                    ++writtenNow;
                if (outcome == VersionOutcome::Written && record->state == RecordStored && record->imageId != -1)
                    live.emplace_back(record->md5Hex, record->imageId);
                if (record->pendingId == 0)
                    continue;
                if (outcome == VersionOutcome::Written)
                    written.push_back(record->pendingId);
                else if (outcome == VersionOutcome::Retry)
                    retried.push_back(record->pendingId);
            } catch (const MorluxException& e) {
                ServiceLog::instance().write(QStringLiteral("DBCatalog::flushVersions ") + e.message());
            }
        }
        if (beforeFlushCommit)
            beforeFlushCommit();
        committed = transaction.end();
    }
    if (committed)
        versionsWritten_ += writtenNow;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (committed) {
            for (const auto& [md5, imageId] : live) {
                if (const auto key = md5Key(md5))
                    liveImages_[*key] = imageId;
            }
        }
        for (const auto& record : batch) {
            const auto inFlight = inFlight_.find(record->md5Hex);
            if (inFlight != inFlight_.end() && !inFlight->second)
                inFlight_.erase(inFlight);
        }
    }
    if (!committed) {
        // Nothing of the batch is in the catalog: every pending row stays
        // and is stored again by a later run.
        ServiceLog::instance().write(QStringLiteral("Version flush rolled back; the pending files stay queued"));
        return false;
    }
    if (betweenFlushCommits)
        betweenFlushCommits();

    SqlTransaction transaction(pendingConnection_);
    for (qint64 id : written)
        deletePendingRow(id);
    for (qint64 id : retried)
        execSql(pendingConnection_, QStringLiteral("UPDATE file_pending SET try_cnt=(try_cnt+1) WHERE id=? AND try_cnt!=-1"), {id});
    // A pending row that outlives a failed commit here only makes a later run
    // find its version and remove it.
    return transaction.end();
}

qint64 DBCatalog::findImage(const QString& md5)
{
    try {
        const auto rows = selectRows(
            catalogConnection_,
            QStringLiteral("SELECT img_id FROM image WHERE md5=? AND rcnt>0 AND md5 NOT IN (SELECT md5 FROM image_lost)"),
            {checkedMd5(md5)});
        if (!rows || rows->empty())
            return -1;
        return rows->back().value(0).toLongLong();
    } catch (const MorluxException& e) {
        ServiceLog::instance().write(QStringLiteral("DBCatalog::findImage ") + e.message());
        return -1;
    }
}

bool DBCatalog::hasImage(const QString& md5)
{
    std::lock_guard<std::mutex> guard(mutex_);
    return findImage(md5) != -1;
}

qint64 DBCatalog::findImageRow(const QString& md5)
{
    const auto rows = selectRows(catalogConnection_, QStringLiteral("SELECT img_id FROM image WHERE md5=?"), {checkedMd5(md5)});
    if (!rows || rows->empty())
        return -1;
    return rows->back().value(0).toLongLong();
}

qint64 DBCatalog::insertImage(const QString& md5)
{
    if (md5.isEmpty())
        return -1;
    // A row whose count fell to 0 is revived: its content was stored again.
    const qint64 existing = findImageRow(md5);
    if (existing != -1)
        return existing;
    if (!execSql(catalogConnection_, QStringLiteral("INSERT INTO image (md5) VALUES(?)"), {checkedMd5(md5)}))
        return -1;
    return findImageRow(md5);
}

bool DBCatalog::versionRowExists(const StoreRecord& record)
{
    const QString statement =
        QStringLiteral("SELECT count(*) FROM file_%1 WHERE pdentry_id=? AND name=? AND img_id=?").arg(checkedVolid(record.volid));
    return selectValue(catalogConnection_, statement, {record.parentId, record.name, record.imageId}).value_or(0).toLongLong() > 0;
}

void DBCatalog::moveVersionToNewest(const StoreRecord& record)
{
    const QString suffix = checkedVolid(record.volid);
    const auto newest = selectValue(
        catalogConnection_,
        QStringLiteral("SELECT max(file_id) FROM file_%1 WHERE pdentry_id=? AND name=?").arg(suffix),
        {record.parentId, record.name});
    const auto current = selectValue(
        catalogConnection_,
        QStringLiteral("SELECT file_id FROM file_%1 WHERE pdentry_id=? AND name=? AND img_id=?").arg(suffix),
        {record.parentId, record.name, record.imageId});
    if (!newest || !current || newest->toLongLong() == current->toLongLong())
        return;
    execSql(catalogConnection_,
            QStringLiteral("UPDATE file_%1 SET file_id=(SELECT max(file_id)+1 FROM file_%1), save_time=?, attrs=? "
                           "WHERE file_id=?")
                .arg(suffix),
            {utcNowText(), record.attrs, current->toLongLong()});
}

void DBCatalog::recordOwner(const StoreRecord& record)
{
    if (record.mode < 0 || record.parentId <= 0)
        return;
    const QString suffix = checkedVolid(record.volid);
    execSqlQuiet(catalogConnection_,
                 QStringLiteral("INSERT OR REPLACE INTO owner_file_%1 (file_id, mode, uid, gid) "
                                "SELECT max(file_id), ?, ?, ? FROM file_%1 WHERE pdentry_id=? AND name=? "
                                "HAVING max(file_id) IS NOT NULL")
                     .arg(suffix),
                 {record.mode, record.uid, record.gid, record.parentId, record.name});
}

DBCatalog::VersionOutcome DBCatalog::writeVersionRow(StoreRecord& record)
{
    const VersionOutcome outcome = writeVersionRowOnly(record);
    if (outcome == VersionOutcome::Written)
        recordOwner(record);
    return outcome;
}

DBCatalog::VersionOutcome DBCatalog::writeVersionRowOnly(StoreRecord& record)
{
    if (record.state == RecordSkip) {
        // Content the file had before: that version becomes the newest.
        if (record.imageId != -1 && record.parentId > 0)
            moveVersionToNewest(record);
        return VersionOutcome::Written;
    }
    if (record.state != RecordStored)
        return VersionOutcome::Kept;
    if (record.imageId == -1 || record.parentId <= 0) {
        // No image row or no folder entry: the row waits for another try.
        return VersionOutcome::Retry;
    }
    const QString suffix = checkedVolid(record.volid);
    // The version row and its count change together or not at all, even
    // when the flush runs without a transaction.
    execSql(catalogConnection_, QStringLiteral("SAVEPOINT version_row"));
    const bool inserted = execSqlQuiet(
        catalogConnection_,
        QStringLiteral("INSERT INTO file_%1 (pdentry_id, name, img_id, save_time, attrs, encrypted) "
                       "VALUES (?, ?, ?, ?, ?, 'c')")
            .arg(suffix),
        {record.parentId, record.name, record.imageId, utcNowText(), record.attrs});
    if (inserted) {
        const bool counted = execSql(
            catalogConnection_,
            QStringLiteral("UPDATE image SET img_size=?,compressed_size=?, rcnt=(max(rcnt,0)+1) WHERE img_id=?"),
            {record.size, record.storedSize, record.imageId});
        if (!counted) {
            execSql(catalogConnection_, QStringLiteral("ROLLBACK TO version_row"));
            execSql(catalogConnection_, QStringLiteral("RELEASE version_row"));
            return VersionOutcome::Kept;
        }
        execSql(catalogConnection_, QStringLiteral("RELEASE version_row"));
        return VersionOutcome::Written;
    }
    execSql(catalogConnection_, QStringLiteral("RELEASE version_row"));
    if (!versionRowExists(record))
        return VersionOutcome::Kept;
    // The file had this content before. A version uses the content, so its
    // row must not look unused.
    execSql(catalogConnection_,
            QStringLiteral("UPDATE image SET rcnt=1 WHERE img_id=? AND rcnt<=0"), {record.imageId});
    moveVersionToNewest(record);
    return VersionOutcome::Written;
}

bool DBCatalog::deletePendingRow(qint64 pendingId)
{
    return execSql(pendingConnection_,
                   QStringLiteral("DELETE FROM file_pending WHERE id=? AND try_cnt!=-1"), {pendingId});
}

bool DBCatalog::isChangedSinceLastVersion(const QString& volid, const QFileInfo& file)
{
    uint64_t folderFrn = 0;
    if (!fileIdOf(file.absolutePath(), folderFrn))
        return true;
    const qint64 parent = dentryIdOf(volid, static_cast<qint64>(folderFrn));
    const QDateTime changed = std::max(file.lastModified().toUTC(), file.metadataChangeTime().toUTC());
    return isChangedSince(volid, parent, file.fileName(), changed.toSecsSinceEpoch());
}

std::optional<FolderSaveTimes> DBCatalog::saveTimesIn(const QString& volid, qint64 parentId)
{
    FolderSaveTimes times;
    try {
        if (parentId <= 0)
            return times;
        // The save time of each name's newest version (the row of max(file_id)).
        const auto rows = selectRows(catalogConnection_,
                                     QStringLiteral("SELECT name, max(file_id), save_time FROM file_%1 WHERE pdentry_id=? "
                                                    "GROUP BY name")
                                         .arg(checkedVolid(volid)),
                                     {parentId});
        if (!rows)
            return std::nullopt;
        for (const QVariantList& row : *rows) {
            const auto saved = utcSecondsOf(row.value(2));
            times.add(row.value(0).toString(), saved ? std::optional<qint64>(*saved - kSaveTimeMarginSeconds) : std::nullopt);
        }
        return times;
    } catch (const MorluxException&) {
        return std::nullopt;
    }
}

bool DBCatalog::isChangedSince(const QString& volid, qint64 parentId, const QString& name, qint64 changedSecs)
{
    try {
        if (parentId <= 0)
            return true;
        const auto rows = selectRows(
            catalogConnection_,
            QStringLiteral("SELECT max(file_id), save_time FROM file_%1 WHERE pdentry_id=? AND name=?").arg(checkedVolid(volid)),
            {parentId, name});
        if (!rows || rows->empty())
            throw MorluxException("Cannot get modified time", -1);
        const QVariant saved = rows->front().value(1);
        if (saved.isNull())
            return true;
        QDateTime savedAt = QDateTime::fromString(saved.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        if (!savedAt.isValid())
            return true;
        savedAt.setTimeSpec(Qt::UTC);
        return savedAt.toSecsSinceEpoch() - kSaveTimeMarginSeconds <= changedSecs;
    } catch (const MorluxException&) {
        return true;
    }
}
