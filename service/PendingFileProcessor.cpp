/*
 * Feeds pending rows to store jobs on the global thread pool and holds the feeding thread back
 * when too many are outstanding. submitJob raises the shared count and each job lowers it when it
 * ends, which wakes the waiting feeder.
 */
#include "service/PendingFileProcessor.h"

#include "catalog/ICatalog.h"
#include "foundation/FileFilter.h"
#include "foundation/ThreadHandoff.h"
#include "foundation/state/EngineState.h"
#include "service/VolDataEngine.h"

#include <algorithm>
#include <chrono>
#include <QThreadPool>

StoreJob::StoreJob(VolDataEngine* engine, std::unique_ptr<PendingFileRow> row, const QString& path,
                   const QString& sourcePath)
    : engine_(engine), row_(std::move(row)), path_(path), sourcePath_(sourcePath)
{
    setAutoDelete(true);
}

void StoreJob::run()
{
    handoffAcquire(this);
    // Queued before the store failed: the file waits for the next pass.
    if (engine_->storeUnreachable())
        engine_->leaveForUnreachableStore(path_);
    else if (!isTransferBlocked())
        store();
    // Lowered on every path above, stored or not, or the feeder would wait for a slot that never
    // frees. It comes after the last use of engine_, as a pass waiting for the jobs may then go
    // on.
    EngineState& state = engineState();
    {
        std::lock_guard lock(state.mutex);
        state.outstandingJobs -= 1;
    }
    state.jobsChanged.notify_all();
}

void StoreJob::store()
{
    engine_->storeFile(*row_, path_, sourcePath_);
}

bool PendingFileProcessor::process(std::unique_ptr<PendingFileRow> row, const QString& path)
{
    if (FileFilter::instance().isNotDynamicFile(path))
        submitJob(std::make_unique<StoreJob>(engine_, std::move(row), path, path));
    return keepFeeding();
}

bool PendingFileProcessor::finished() const { return engine_->storeUnreachable(); }

bool PendingFileProcessor::keepFeeding() const { return !isTransferBlocked() && !engine_->storeUnreachable(); }

void PendingFileProcessor::submitJob(std::unique_ptr<StoreJob> job)
{
    EngineState& state = engineState();
    QThreadPool* pool = QThreadPool::globalInstance();
    {
        std::unique_lock lock(state.mutex);
        for (;;) {
            if (state.pause || state.stop)
                return;
            // Read each time: slow mode may change the pool's size meanwhile.
            const int64_t limit = int64_t(kJobsPerThread) * std::max(1, pool->maxThreadCount());
            if (state.outstandingJobs < limit)
                break;
            // The wait is timed because the service handlers set pause and stop without notifying.
            state.jobsChanged.wait_for(lock, std::chrono::milliseconds(kRetrySleepMs));
        }
        // Counted before the pool may run it, so the count never dips below
        // the jobs still running.
        state.outstandingJobs += 1;
    }
    handoffRelease(job.get());
    // The pool deletes the job after run, so ownership is given up here.
    pool->start(job.release());
}
