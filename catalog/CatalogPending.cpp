#include "catalog/DBCatalog.h"

#include "catalog/IPendingFileProcessor.h"
#include "catalog/PendingDatabase.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace {

QString number(qint64 value) { return QString::number(value); }

// How long a run waits before it looks again for rows a scan adds.
constexpr auto kWaitForRows = std::chrono::milliseconds(20);
constexpr auto kPublishEvery = std::chrono::seconds(1);

void logFailure(const char* operation, const MorluxException& e)
{
    ServiceLog::instance().write(QStringLiteral("DBCatalog::") + QLatin1String(operation) + QLatin1Char(' ') +
                                 e.message());
}

}  // namespace

bool DBCatalog::addPendingFile(const FileEntryRecord& record)
{
    try {
        const QString suffix = checkedVolid(record.volid);
        // A parked file that changed again gets another chance.
        const bool reset = execSql(
            pendingConnection_,
            QStringLiteral("UPDATE file_pending SET try_cnt=0, frn=?, size=? WHERE volid=? AND pfrn=? AND name=? "
                           "AND try_cnt=-1"),
            {record.frn, record.size, suffix, record.pfrn, record.name});
        const bool added = execSql(
            pendingConnection_,
            QStringLiteral("INSERT INTO file_pending (frn, pfrn, name, volid, size) VALUES (?, ?, ?, ?, ?)"),
            {record.frn, record.pfrn, record.name, suffix, record.size});
        return reset && added;
    } catch (const MorluxException& e) {
        logFailure("addPendingFile", e);
        return false;
    }
}

void DBCatalog::incPendingTryCount(qint64 pendingId)
{
    execSql(pendingConnection_, QStringLiteral("UPDATE file_pending SET try_cnt=(try_cnt+1) WHERE id=%1").arg(number(pendingId)));
}

void DBCatalog::parkPendingFile(qint64 pendingId)
{
    execSql(pendingConnection_, QStringLiteral("UPDATE file_pending SET try_cnt=-1 WHERE id=%1").arg(number(pendingId)));
}

void DBCatalog::resetPendingTryCounts()
{
    execSql(pendingConnection_, QStringLiteral("UPDATE file_pending SET try_cnt=0 WHERE try_cnt!=-1"));
}

bool DBCatalog::clearPendingFiles(const QString& volid)
{
    try {
        return execSql(pendingConnection_,
                       QStringLiteral("DELETE FROM file_pending WHERE volid='%1' AND try_cnt!=-1").arg(checkedVolid(volid)));
    } catch (const MorluxException& e) {
        logFailure("clearPendingFiles", e);
        return false;
    }
}

qint64 DBCatalog::pendingCount(const QString& volid)
{
    try {
        return selectValue(pendingConnection_,
                           QStringLiteral("SELECT count(*) FROM file_pending WHERE volid='%1' AND try_cnt!=-1")
                               .arg(checkedVolid(volid)))
            .value_or(0)
            .toLongLong();
    } catch (const MorluxException& e) {
        logFailure("pendingCount", e);
        return 0;
    }
}

qint64 DBCatalog::pendingSize(const QString& volid)
{
    try {
        return selectValue(pendingConnection_,
                           QStringLiteral("SELECT SUM(size) FROM file_pending WHERE volid='%1' AND try_cnt!=-1")
                               .arg(checkedVolid(volid)))
            .value_or(0)
            .toLongLong();
    } catch (const MorluxException& e) {
        logFailure("pendingSize", e);
        return 0;
    }
}

void DBCatalog::publishPendingCounts(const QString& volid)
{
    EngineState& state = engineState();
    state.resetStats();
    const qint64 count = pendingCount(volid);
    const qint64 size = pendingSize(volid);
    std::lock_guard lock(state.mutex);
    state.stats.itemTotal = count;
    state.stats.copyBytesTotal = size;
    state.stats.status = StatusCopying;
    state.saveStats();
}

namespace {

// A volume's folder entries read in one query, for a run that meets many
// folders: the entry of each frn and each entry's name and parent. Entries
// made after the read are not in it; the caller asks the table for those.
class FolderIndex {
public:
    bool read(DbConnection& connection, const QString& volid)
    {
        const auto rows =
            selectRows(connection, QStringLiteral("SELECT dentry_id, frn, pid, name FROM dentry_%1").arg(checkedVolid(volid)));
        if (!rows)
            return false;
        for (const QVariantList& row : *rows) {
            const qint64 id = row.value(0).toLongLong();
            const qint64 frn = row.value(1).toLongLong();
            const qint64 pid = row.value(2).toLongLong();
            const QString name = row.value(3).toString();
            entries_[id] = Entry{pid == 0 ? rootEntryName(name) : name, pid};
            const auto known = idByFrn_.find(frn);
            if (known == idByFrn_.end() || known->second > id)
                idByFrn_[frn] = id;
        }
        return true;
    }
    // The entry of the folder with this frn, or 0.
    qint64 idOf(qint64 frn) const
    {
        const auto found = idByFrn_.find(frn);
        return found == idByFrn_.end() ? 0 : found->second;
    }
    // The entry's path as DBCatalog::dentryPath builds it; nothing when an
    // entry on the way is not in the index or its parent was not resolved
    // when the index was read (the table may know it by now).
    std::optional<QString> pathOf(qint64 id) const
    {
        QString path;
        for (int depth = 0; depth < 4096; ++depth) {
            const auto entry = entries_.find(id);
            if (entry == entries_.end())
                return std::nullopt;
            path = path.isEmpty() ? entry->second.name : entry->second.name + QLatin1Char('/') + path;
            if (entry->second.pid < 0)
                return std::nullopt;
            if (entry->second.pid == 0)
                break;
            id = entry->second.pid;
        }
        return path;
    }

private:
    struct Entry {
        QString name;
        qint64 pid = 0;
    };
    std::unordered_map<qint64, qint64> idByFrn_;
    std::unordered_map<qint64, Entry> entries_;
};

// Folders a run looks up one by one before it reads the whole index.
constexpr int kFolderLookups = 64;

}  // namespace

void DBCatalog::processPending(IPendingFileProcessor* processor, const QString& volid)
{
    // The folders of the run: their entries do not change while it runs, and
    // a folder holds many files.
    struct Folder {
        qint64 id = 0;
        QString path;
    };
    std::unordered_map<qint64, Folder> folders;
    std::optional<FolderIndex> index;
    int lookups = 0;
    // The folder's entry and path; a folder the index does not hold yet is
    // asked of the table.
    const auto lookUp = [&](qint64 frn) -> std::optional<Folder> {
        if (!index && ++lookups > kFolderLookups) {
            index.emplace();
            if (!index->read(catalogConnection_, volid))
                index.reset();
        }
        if (index) {
            const qint64 id = index->idOf(frn);
            if (id > 0) {
                if (auto path = index->pathOf(id))
                    return Folder{id, *path};
            }
        }
        const qint64 id = dentryIdOf(volid, frn);
        if (id <= 0)
            return std::nullopt;
        return Folder{id, dentryPath(QString(), id, volid)};
    };
    qint64 lastId = 0;
    auto published = std::chrono::steady_clock::now();
    while (!isTransferBlocked() && !processor->finished()) {
        // Asked before reading: rows added before the adder stopped are read.
        const bool more = processor->moreMayCome();
        std::vector<std::unique_ptr<PendingFileRow>> batch;
        fetchPendingBatch(pendingConnection_, batch, lastId, volid);
        if (batch.empty()) {
            if (!more)
                return;
            std::this_thread::sleep_for(kWaitForRows);
            continue;
        }
        for (auto& row : batch) {
            if (isTransferBlocked())
                break;
            auto folder = folders.find(row->pfrn);
            if (folder == folders.end()) {
                std::optional<Folder> found = lookUp(row->pfrn);
                if (!found) {
                    // Not known (yet): asked again for the next file.
                    const QString path = fullPath(row->name, row->pfrn, row->volid);
                    if (!processor->process(std::move(row), path))
                        break;
                    continue;
                }
                folder = folders.emplace(row->pfrn, std::move(*found)).first;
            }
            row->parentId = folder->second.id;
            const QString path = joinedPath(folder->second.path, row->name);
            if (!processor->process(std::move(row), path))
                break;
        }
        // The totals are for show: read again at most once a second, since
        // reading them waits for the catalog while the version writer commits.
        if (std::chrono::steady_clock::now() - published >= kPublishEvery) {
            publishTotals();
            published = std::chrono::steady_clock::now();
        }
    }
}

void DBCatalog::processPendingFiles(IPendingFileProcessor* processor, const QString& volid)
{
    try {
        // The stored contents are read again when another connection
        // committed since they were read; this connection's own changes keep
        // them up to date or mark them stale.
        const QString version = dataVersion();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (version.isEmpty() || version != liveImagesDataVersion_)
                forgetLiveImages();
        }
        refreshFilters();
        publishPendingCounts(volid);
        processPending(processor, volid);
    } catch (const MorluxException& e) {
        logFailure("processPendingFiles", e);
    }
    EngineState& state = engineState();
    // The flush takes the catalog's locks, so it runs with the state mutex
    // released: that mutex is never held while a catalog lock is taken.
    CatalogFlusher flusher(this);
    for (;;) {
        {
            std::unique_lock lock(state.mutex);
            if (state.outstandingJobs <= 0 || state.stop)
                break;
            state.jobsChanged.wait_for(lock, std::chrono::seconds(1));
            state.saveStats();
        }
        flusher.tick(0);
    }
    state.resetStats();
    publishTotals();
}
