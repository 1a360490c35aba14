#include "catalog/DBCatalog.h"

#include "catalog/IPendingFileProcessor.h"
#include "catalog/PendingDatabase.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "service/state/EngineState.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

QString number(qint64 value) { return QString::number(value); }

// How long a run waits before it looks again for rows a scan adds.
constexpr auto kWaitForRows = std::chrono::milliseconds(20);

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

void DBCatalog::processPending(IPendingFileProcessor* processor, const QString& volid)
{
    // The folders of the run: their entries do not change while it runs, and
    // a folder holds many files.
    struct Folder {
        qint64 id = 0;
        QString path;
    };
    std::unordered_map<qint64, Folder> folders;
    qint64 lastId = 0;
    while (!isTransferBlocked()) {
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
                const qint64 id = dentryIdOf(volid, row->pfrn);
                if (id <= 0) {
                    // Not known (yet): asked again for the next file.
                    const QString path = fullPath(row->name, row->pfrn, row->volid);
                    if (!processor->process(std::move(row), path))
                        break;
                    continue;
                }
                folder = folders.emplace(row->pfrn, Folder{id, dentryPath(QString(), id, volid)}).first;
            }
            row->parentId = folder->second.id;
            const QString path = joinedPath(folder->second.path, row->name);
            if (!processor->process(std::move(row), path))
                break;
        }
        publishTotals();
    }
}

void DBCatalog::processPendingFiles(IPendingFileProcessor* processor, const QString& volid)
{
    try {
        forgetLiveImages();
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
