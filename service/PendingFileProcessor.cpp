#include "service/PendingFileProcessor.h"

#include "catalog/ICatalog.h"
#include "foundation/FileFilter.h"
#include "service/ThreadHandoff.h"
#include "service/VolDataEngine.h"
#include "service/state/EngineState.h"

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
    if (!isTransferBlocked())
        store();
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
    engine_->catalog()->flushIfFull();
    return !isTransferBlocked();
}

void PendingFileProcessor::submitJob(std::unique_ptr<StoreJob> job)
{
    EngineState& state = engineState();
    QThreadPool* pool = QThreadPool::globalInstance();
    // Counted before the pool may run it, so the count never dips below the
    // jobs still running; taken back when the pool refuses.
    for (;;) {
        if (state.pause || state.stop)
            return;
        {
            std::lock_guard lock(state.mutex);
            state.outstandingJobs += 1;
        }
        handoffRelease(job.get());
        if (pool->tryStart(job.get())) {
            job.release();
            return;
        }
        int running;
        {
            std::lock_guard lock(state.mutex);
            state.outstandingJobs -= 1;
            running = state.outstandingJobs;
        }
        engine_->catalog()->flushVersions();
        // The pause ends early when a job ends: a thread is then free, and
        // sleeping on would leave it idle.
        std::unique_lock lock(state.mutex);
        if (state.outstandingJobs >= running)
            state.jobsChanged.wait_for(lock, std::chrono::milliseconds(kRetrySleepMs));
    }
}
