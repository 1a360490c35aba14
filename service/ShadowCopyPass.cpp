/*
 * Runs one volume's snapshot stage from start to end: a leftover set is removed, a new one is made
 * and recorded in the catalog, and the volume's queued files are stored from it through a
 * VSSPendingFileProcessor. The set belongs to a scoped owner, so it outlasts the store jobs that
 * hold a bare pointer to it. Failures are caught and logged here, so the caller goes on with its
 * remaining work.
 */
#include "service/ShadowCopyPass.h"

#include "catalog/ICatalog.h"
#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "platform/SystemError.h"
#include "platform/VolumeSnapshots.h"
#include "service/PassSummary.h"
#include "service/VSSPendingFileProcessor.h"
#include "service/VolDataEngine.h"

#include <QUuid>

#include <memory>

namespace {

// Owns the set for the stage: the store jobs reading from it end first, then
// it goes, whichever way the stage ends.
class ScopedSnapshotSet {
public:
    ScopedSnapshotSet(std::unique_ptr<platform::ISnapshotSet> set, ICatalog* catalog)
        : set_(std::move(set)), catalog_(catalog)
    {
    }
    ~ScopedSnapshotSet()
    {
        // Empty when create failed: doShadowBackup wraps the result before testing it, and its
        // throw unwinds through here.
        if (!set_)
            return;
        // After an exception jobs may still be reading from the set, so they must finish before it
        // is destroyed.
        waitForStoreJobs(catalog_);
        if (!set_->destroy())
            ServiceLog::instance().write("Failed to delete snapshot:" + QString::fromStdString(set_->setId()) +
                                         " err=" + numberText(platform::lastError()));
    }
    ScopedSnapshotSet(const ScopedSnapshotSet&) = delete;
    ScopedSnapshotSet& operator=(const ScopedSnapshotSet&) = delete;

    platform::ISnapshotSet* get() const { return set_.get(); }

private:
    std::unique_ptr<platform::ISnapshotSet> set_;
    ICatalog* catalog_;
};

std::unique_ptr<platform::IVolumeSnapshots> snapshotsOf(const VolDataEngine& engine)
{
    auto snapshots = platform::volumeSnapshots(engine.rootPath().toStdString(), engine.removable());
    if (!snapshots)
        throw MorluxException("Cannot open volume for snapshots:" + engine.rootPath(), platform::lastError());
    return snapshots;
}

// A set recorded as made by a stage that never ended (the service stopped
// hard) is ours and of no further use.
void removeUnfinishedSet(platform::IVolumeSnapshots& snapshots, ICatalog* catalog, const QString& volid)
{
    const QString guid = catalog->lastSnapshotGuid(volid);
    const std::string setId = QUuid(guid).toString(QUuid::WithoutBraces).toStdString();
    // QUuid turns text it cannot parse into the null UUID instead of failing, so emptiness is
    // tested on guid itself and not on setId.
    if (!guid.isEmpty() && platform::isSnapshotSetId(setId))
        snapshots.destroy(setId);
}

}  // namespace

ShadowCopyPass& shadowCopyPass()
{
    // One instance for the whole process, so liveReadLogged_ carries over from pass to pass and
    // the notice appears once per volume until the service restarts.
    static ShadowCopyPass pass;
    return pass;
}

void ShadowCopyPass::logLiveReadOnce(const VolDataEngine& engine)
{
    std::lock_guard lock(mutex_);
    if (liveReadLogged_.contains(engine.volid()))
        return;
    liveReadLogged_.insert(engine.volid());
    ServiceLog::instance().write("No snapshots on this volume, dynamic files are read live:" + engine.rootPath());
}

void ShadowCopyPass::doShadowBackup(VolDataEngine& engine)
{
    ICatalog* catalog = engine.catalog();
    const QString& root = engine.rootPath();
    const QString& volid = engine.volid();
    try {
        const auto snapshots = snapshotsOf(engine);
        if (snapshots->form() == platform::SnapshotForm::LiveRead)
            logLiveReadOnce(engine);
        // Must come before the new set is recorded, while the catalog can still name the set of an
        // earlier stage.
        removeUnfinishedSet(*snapshots, catalog, volid);
        engineState().setStatus(StatusSnapshot);
        catalog->markSnapshotPending(volid);
        ServiceLog::instance().write("Creating showdow copy: " + root);
        const QUuid setId = QUuid::createUuid();
        ScopedSnapshotSet set(snapshots->create(setId.toString(QUuid::WithoutBraces).toStdString()), catalog);
        if (!set.get())
            throw MorluxException("Snapshot not created:" + root, platform::lastError());
        ServiceLog::instance().write("Shawdow copy created: " + root);
        // Recorded before any file is read, so that after a hard stop the next stage can find this
        // set by its id and remove it.
        catalog->markSnapshotCreated(volid, setId);
        if (afterCreate_)
            afterCreate_();
        // Declared after the set, so it is destroyed first, while the set it points to still
        // exists.
        VSSPendingFileProcessor processor(&engine, set.get());
        // The spent tries are reset only once the store took a file of the
        // stage; a stage that stored nothing leaves them as they were.
        const int64_t storedBefore = passSummary().storedFiles();
        engine.runPendingFiles(processor);
        // runPendingFiles has waited for its jobs, so the count is final. If it was 40 before and
        // is 43 now, the tries are reset and a second run takes the files that had been set aside;
        // if it is still 40, neither happens.
        if (passSummary().storedFiles() > storedBefore && !engine.storeUnreachable()) {
            catalog->resetPendingTryCounts();
            engine.runPendingFiles(processor);
        }
        catalog->flushVersions();
        ServiceLog::instance().write("Delete showdow copy");
        waitForStoreJobs(catalog);
        // Destroyed here and not left to the destructor, which can only log: a failure must throw
        // to reach the handler below.
        if (!set.get()->destroy())
            throw MorluxException("Snapshot not deleted:" + root, platform::lastError());
        ServiceLog::instance().write("doShadowBackup completed");
    } catch (...) {
        ServiceLog::instance().write("Exception in VolDataEngine::doShadowBackup:" + root);
        // Unwinding has already ended the jobs and run the set's destructor, so this counts only
        // what is still left on the volume.
        deleteSnapshots(engine);
    }
    // Reached after success and failure alike, since the handler above does not rethrow.
    catalog->markSnapshotDeleted(volid);
}

// Trims leftovers by at most one set per call: with 8 listed nothing goes, with 9 the first is
// destroyed and 8 remain. It catches its own exceptions because it is called from a handler, and
// one escaping would skip markSnapshotDeleted.
void ShadowCopyPass::deleteSnapshots(VolDataEngine& engine)
{
    try {
        engine.catalog()->lastSnapshotGuid(engine.volid());
        const auto snapshots = snapshotsOf(engine);
        const std::vector<platform::OwnSnapshot> own = snapshots->list();
        if (own.size() <= kKeptSnapshots)
            return;
        ServiceLog::instance().write("Shawdow copies:" + numberText(int64_t(own.size())));
        // Relies on list() giving the oldest set first.
        snapshots->destroy(own.front().setId);
        engine.catalog()->markAllSnapshotsDeleted();
    } catch (...) {
        ServiceLog::instance().write("Exception:VolDataEngine::deleteSnapshots():" + engine.rootPath());
    }
}
