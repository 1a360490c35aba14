#include "service/BackupEngine.h"

#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "catalog/ICatalog.h"
#include "foundation/DataFolder.h"
#include "foundation/DataFolderRights.h"
#include "foundation/MorluxException.h"
#include "catalog/OptionsDatabase.h"
#include "foundation/DriveVolumeMap.h"
#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "service/CatalogRegistry.h"
#include "service/CmdServer.h"
#include "service/LaterStages.h"
#include "service/PassStore.h"
#include "service/VolDataEngine.h"
#include "foundation/state/EngineState.h"
#include "storage/S3ConnectionCache.h"

#include <QThreadPool>
#include <curl/curl.h>

#include <chrono>
#include <thread>

namespace {

void sleepOneTick()
{
    // A tick is a second, cut short when the stop flag is set so that the
    // console mode ends promptly.
    using namespace std::chrono_literals;
    for (int slice = 0; slice < 10 && !engineState().stop; ++slice)
        std::this_thread::sleep_for(100ms);
}

}  // namespace

// The databases are named by the store type: after the type changed, nothing
// is protected until folders are added for the new one. Said once when it
// becomes true, not at every pass while it stays so.
void BackupEngine::sayWhenNothingProtected(ICatalog& catalog)
{
    const std::optional<qint64> folders = selectedDirCount(catalog.optionsDb());
    if (!folders)
        return;
    if (*folders > 0) {
        nothingProtectedSaidFor_.reset();
        return;
    }
    const QString storeType = readStoreType();
    if (storeType == nothingProtectedSaidFor_)
        return;
    ServiceLog::instance().write(noProtectedFoldersMessage(storeType));
    nothingProtectedSaidFor_ = storeType;
}

BackupEngine& BackupEngine::instance()
{
    static BackupEngine engine;
    return engine;
}

BackupEngine::BackupEngine() : ticker_(sleepOneTick) {}

BackupEngine::~BackupEngine()
{
    // A catalog backup job clears dbBackupRunning when it ends: it must not
    // outlive the flag it holds.
    while (dbBackupRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BackupEngine::runEngine()
{
    ServiceLog::instance().write("Engine starting...");
    // A data folder that an earlier start made closed to the administrators
    // group is opened again, as the setup makes it.
    try {
        makeDataFolderReachable(dataFolder());
    } catch (const MorluxException&) {
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        ServiceLog::instance().write("Failed to initialize curl lib, cannot start engine.");
        return;
    }
    writePause(false);
    startCommandServer();
    configureWorkerPool();
    if (startedNotice_) {
        // Ready means the command socket answers.
        cmdServer_->waitUntilListening(5000);
        startedNotice_();
    }
    tickLoop();
    // The command server ends with the engine, before the process does.
    cmdServer_->stop();
    QThreadPool::globalInstance()->waitForDone();
    S3ConnectionCache::closeIdleEverywhere();
    curl_global_cleanup();
    ServiceLog::instance().write("Engine Exiting.....");
}

void BackupEngine::tickLoop()
{
    EngineState& state = engineState();
    int64_t passes = 0;
    for (int64_t tick = 0;; ++tick) {
        if (state.stop)
            break;
        if (tick % kTicksPerPass == 0 && !state.pause) {
            try {
                ++passes;
                if (passRunner_)
                    passRunner_(passes);
                else
                    backupPass(passes);
            } catch (...) {
                ServiceLog::instance().write("Exception in main backup loop");
            }
        }
        ticker_();
    }
}

void BackupEngine::backupPass(int64_t passNumber)
{
    ICatalog* catalog = getCatalog();
    if (catalog)
        sayWhenNothingProtected(*catalog);
    // Held for the whole pass: the factory may hand a newer store to later
    // passes, but never takes this one away.
    const std::shared_ptr<IStore> held = getStore();
    IStore* store = held.get();
    if (!catalog || !store)
        return;
    QList<VolumeInfo> volumes;
    if (listVolumes(volumes) < 0)
        return;
    if (passNumber % kRetryResetEvery == 0)
        catalog->resetPendingTryCounts();
    const int maxVersions = readMaxVersions();
    for (const VolumeInfo& volume : volumes) {
        if (isTransferBlocked())
            break;
        backupVolume(volume, catalog, store, maxVersions);
    }
    catalog->setLastProtection();
    catalog->applyVersionLimit(store);
    if (maxVersions == 0)
        return;
    engineState().setStatus(StatusIdle);
    cleanExpiredFiles(store, catalog);
    backupCatalogDb(catalog, store);
}

void BackupEngine::backupVolume(const VolumeInfo& volume, ICatalog* catalog, IStore* store, int maxVersions)
{
    if (!isSupportedFileSystem(volume.fileSystem)) {
        ServiceLog::instance().write("Non NTFS volume skipped:" + volume.root);
        return;
    }
    const QString volid = volumeIdFromGuidName(volume.guidName);
    if (volid.isEmpty())
        return;
    DriveVolumeMap::instance().add(volid, driveLetter(volume.root));
    const QString label = volume.label.isEmpty() ? QStringLiteral("Local Disk") : volume.label;
    VolDataEngine engine(volume.root, volid, label, volume.removable, catalog, store);
    if (maxVersions != 0)
        engine.doBackup();
}

bool BackupEngine::isSupportedFileSystem(const QString& name)
{
    static const QStringList kJournaled{QStringLiteral("ext4"), QStringLiteral("xfs"), QStringLiteral("btrfs")};
    return kJournaled.contains(name, Qt::CaseInsensitive);
}

void BackupEngine::cleanExpiredFiles(IStore* store, ICatalog* catalog)
{
    if (readRetentionDays() <= 0)
        return;
    const QDateTime last = readLastRetentionClean();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (last.secsTo(now) < kRetentionEverySeconds)
        return;
    ServiceLog::instance().write("Cleanning expired files");
    catalog->applyRetentionDays(store);
    writeLastRetentionClean(now);
}

void BackupEngine::backupCatalogDb(ICatalog* catalog, IStore* store)
{
    if (dbBackupRunning)
        return;
    try {
        const QDateTime last = readLastDbBackup();
        // A missing time counts as due once something is stored.
        if (last.isValid() && last.secsTo(QDateTime::currentDateTimeUtc()) < kDbBackupEverySeconds)
            return;
        if (!catalog->hasImages())
            return;
        ServiceLog::instance().write("Start Catalog DB backup");
        catalogBackupStage().backupCatalogDb(catalog, store, dbBackupRunning);
    } catch (...) {
        ServiceLog::instance().write("Tarvik db backup , unknown exception");
    }
}

void BackupEngine::startCommandServer()
{
    cmdServer_ = std::make_unique<CmdServer>();
    cmdServer_->start();
}

void BackupEngine::configureWorkerPool()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(readSlowMode() ? 1 : 8);
    pool->setExpiryTimeout(1000);
}
