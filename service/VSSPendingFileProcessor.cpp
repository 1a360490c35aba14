/*
 * Turns each queued row of a snapshot stage into a store job and decides what becomes of a file
 * that cannot be frozen. The processor works out the path relative to the volume root and picks a
 * plain or a snapshot job; the snapshot job freezes the file, then hands the frozen path to the
 * engine's storeFile. Both share a StageSkips, through which a job tells the feeding thread not to
 * offer a row again in this stage.
 */
#include "service/VSSPendingFileProcessor.h"

#include "catalog/ICatalog.h"
#include "foundation/FileFilter.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "platform/SystemError.h"
#include "platform/VolumeSnapshots.h"
#include "service/VolDataEngine.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Errors that trying again would not cure, as opposed to a busy file or a full disk. They match
// the cases the engine settles as skipped when it cannot open a source.
bool isNoFileToStore(int error)
{
    using namespace platform;
    return error == ErrorFileNotFound || error == ErrorPathNotFound || error == ErrorInvalidParameter ||
           error == errorFromErrno(ELOOP) || error == errorFromErrno(EISDIR) || error == errorFromErrno(EXDEV);
}

}  // namespace

void StageSkips::add(qint64 pendingId)
{
    // Jobs add ids from their own threads while the feeding thread asks for them, hence the lock
    // on both sides.
    std::lock_guard lock(mutex_);
    ids_.insert(pendingId);
}

bool StageSkips::contains(qint64 pendingId) const
{
    std::lock_guard lock(mutex_);
    return ids_.contains(pendingId);
}

// The skips are shared, not borrowed: if the stage is cut short, the processor can be gone while
// its jobs still run.
SnapshotStoreJob::SnapshotStoreJob(VolDataEngine* engine, std::unique_ptr<PendingFileRow> row, const QString& path,
                                   platform::ISnapshotSet* set, const QString& relative,
                                   std::shared_ptr<StageSkips> skips)
    : StoreJob(engine, std::move(row), path, path), set_(set), relative_(relative), skips_(std::move(skips))
{
}

void SnapshotStoreJob::store()
{
    const std::string relative = relative_.toStdString();
    for (int attempt = 1;; ++attempt) {
        // The frozen file must live until storeFile returns, since its path is what storeFile
        // reads. The version is still recorded under the live path.
        if (std::unique_ptr<platform::FrozenFile> frozen = set_->freeze(relative)) {
            engine_->storeFile(*row_, path_, QString::fromStdString(frozen->path()), &frozen->ownership());
            return;
        }
        // Only a busy file is tried again: at once, after 25 ms and after 50 ms, then the loop
        // gives up. A blocked transfer ends the wait early.
        if (platform::lastError() != platform::ErrorSharingViolation || attempt >= kFreezeTries ||
            isTransferBlocked())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusySleepMs));
    }
    const int error = platform::lastError();
    // Gone since it was queued, or no file to store (a link, a folder, a
    // device): the live pass settles it and says why.
    if (isNoFileToStore(error)) {
        engine_->storeFile(*row_, path_, path_);
        return;
    }
    if (error == platform::ErrorDiskFull) {
        ServiceLog::instance().write("Not backed up for now, its copy would leave its volume too little free space: " +
                                     path_);
        // The try count stays as it was, so lack of space never sets the file aside; the id alone
        // keeps later rounds of this stage from copying it again.
        skips_->add(row_->id);
        return;
    }
    ServiceLog::instance().write("Cannot read from snapshot:" + path_ + " err=" + numberText(error));
    // A file still busy after the last try also ends here, and the failure counts against its
    // tries.
    engine_->catalog()->incPendingTryCount(row_->id);
}

VSSPendingFileProcessor::VSSPendingFileProcessor(VolDataEngine* engine, platform::ISnapshotSet* set)
    : PendingFileProcessor(engine), set_(set)
{
}

bool VSSPendingFileProcessor::process(std::unique_ptr<PendingFileRow> row, const QString& path)
{
    const QString& root = engine_->rootPath();
    // The root has to end in a slash: with root /mnt/d/ the path /mnt/d/a/b.txt gives a/b.txt.
    // Without it the rest would begin with a slash and be refused below, as is a path outside the
    // root, which gives an empty string.
    const QString relative = path.startsWith(root) ? path.mid(root.size()) : QString();
    // The queue is walked several times in one stage, so a row left for the stage comes by again.
    if (skips_->contains(row->id))
        return keepFeeding();
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        ServiceLog::instance().write("Invalid pending file path:" + path);
    else if (set_->form() == platform::SnapshotForm::LiveRead && FileFilter::instance().isNotDynamicFile(path))
        // Without a snapshot, a copy of a file that is not written all the
        // time buys nothing: it is read live, as the plain pass reads it.
        submitJob(std::make_unique<StoreJob>(engine_, std::move(row), path, path));
    else
        submitJob(std::make_unique<SnapshotStoreJob>(engine_, std::move(row), path, set_, relative, skips_));
    engine_->catalog()->flushIfFull();
    return keepFeeding();
}
