#include "service/VolDataEngine.h"

#include "service/PassSummary.h"

#include "catalog/ICatalog.h"
#include "catalog/PendingDatabase.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/PathFilter.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "platform/BeneathFiles.h"
#include "platform/MountTable.h"
#include "platform/StreamFile.h"
#include "platform/SystemError.h"
#include "platform/VolumeSnapshots.h"
#include "service/DirScanner.h"
#include "service/FolderScanner.h"
#include "service/JournalProcessor.h"
#include "service/LaterStages.h"
#include "service/PassSummary.h"
#include "service/PendingFileProcessor.h"
#include "service/VersionWriter.h"
#include "storage/FileUpload.h"
#include "storage/IStore.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace {

void setStatusAndSave(int32_t status)
{
    engineState().setStatus(status);
}

}  // namespace

void waitForStoreJobs(ICatalog* catalog)
{
    EngineState& state = engineState();
    for (;;) {
        {
            std::unique_lock lock(state.mutex);
            if (state.jobsChanged.wait_for(lock, std::chrono::seconds(1), [&] { return state.outstandingJobs <= 0; }))
                return;
        }
        // Versions the jobs queued are flushed meanwhile, so none waits long.
        if (catalog)
            catalog->flushVersions();
    }
}

VolDataEngine::VolDataEngine(const QString& rootPath, const QString& volid, const QString& label, bool removable,
                             ICatalog* catalog, IStore* store)
    : rootPath_(rootPath), volid_(volid), label_(label), removable_(removable), catalog_(catalog), store_(store)
{
}

void VolDataEngine::doBackup()
{
    passSummary().start();
    catalog_->publishTotals();
    std::optional<VersionWriter> writer;
    try {
        if (!catalog_->hasSelectedDirs(volid_) || !makeTables()) {
            setStatusAndSave(StatusIdle);
            return;
        }
        writer.emplace(catalog_, store_);
        runStages();
    } catch (const MorluxException& e) {
        ServiceLog::instance().write("VolDataEngine::doBackup:" + e.message());
    } catch (...) {
        ServiceLog::instance().write("Exception in VolDataEngine::doBackup");
    }
    // Whatever cut the stages short, no job may outlive this engine.
    waitForStoreJobs(catalog_);
    writer.reset();
    catalog_->flushVersions();
    setStatusAndSave(StatusIdle);
    catalog_->publishTotals();
    ServiceLog::instance().write("Pass of " + rootPath_ + ": " + passSummary().text());
}

void VolDataEngine::runStages()
{
    setStatusAndSave(StatusIdle);
    doChangeScan();
    PendingFileProcessor processor(this);
    scanNewFoldersWhileStoring(processor);
    // Removable volumes get the stage too, reading their files live.
    if (!storeUnreachable_ && catalog_->isSnapshotDue(volid_)) {
        shadowStage().doShadowBackup(*this);
        // The files the failed store did not take, the dynamic ones among
        // them that only this stage reads, come at the next pass instead of
        // a whole interval later.
        if (storeUnreachable_)
            catalog_->makeSnapshotDue(volid_);
    }
    runPendingFiles(processor);
    catalog_->flushVersions();
}

void VolDataEngine::scanNewFoldersWhileStoring(PendingFileProcessor& processor)
{
    std::atomic<bool> scanning{true};
    std::thread scanner([this, &scanning] {
        try {
            scanNewFolders();
        } catch (const MorluxException& e) {
            ServiceLog::instance().write("VolDataEngine::scanNewFolders:" + e.message());
        } catch (...) {
            ServiceLog::instance().write("Exception in VolDataEngine::scanNewFolders");
        }
        scanning = false;
    });
    // Joined on every way out: the scanner uses this engine.
    struct Joiner {
        std::thread& thread;
        ~Joiner() { thread.join(); }
    } joiner{scanner};
    // The files the scan queues are stored while it walks on.
    processor.followScan(&scanning);
    if (!isTransferBlocked() && rootExists())
        catalog_->processPendingFiles(&processor, volid_);
    processor.followScan(nullptr);
    // Their versions are written before any later run reads the queue again,
    // so no file is taken twice.
    waitForStoreJobs(catalog_);
    catalog_->flushVersions();
}

bool VolDataEngine::makeTables()
{
    if (!catalog_->addVolume(rootPath_, volid_, label_)) {
        ServiceLog::instance().write("Failed to make tables for volume:" + rootPath_);
        return false;
    }
    if (catalog_->isFullScanDone(volid_, rootPath_))
        return true;
    // A new journal (the service started, or the old one was lost): what
    // changed meanwhile is found by walking the protected folders again.
    rearmFolderScans();
    if (!doFullScan())
        return false;
    return catalog_->isFullScanDone(volid_, rootPath_);
}

bool VolDataEngine::doFullScan()
{
    const int64_t nextUsn = GetNextUsn(rootPath_);
    DirScanner scanner(catalog_, volid_, rootPath_, nextUsn);
    setStatusAndSave(StatusScanning);
    scanner.runMftScan();
    setStatusAndSave(StatusIdle);
    return true;
}

void VolDataEngine::doChangeScan()
{
    try {
        const int64_t savedUsn = catalog_->loadNextUsn(volid_);
        // Filters that could not be read might reject what they should take:
        // the journal is read from the same place at the next pass instead.
        if (!catalog_->refreshFilters())
            return;
        JournalProcessor processor(catalog_, volid_, savedUsn);
        ScanJnl(rootPath_, savedUsn, processor);
        processor.flush();
        return;
    } catch (const MorluxException& e) {
        ServiceLog::instance().write("VolDataEngine::doChangeScan exception:" + e.message());
    } catch (...) {
        ServiceLog::instance().write("VolDataEngine::doChangeScan exception");
    }
    catalog_->clearFullScanDone(volid_);
    rearmFolderScans();
    catalog_->saveNextUsn(volid_, GetNextUsn(rootPath_));
}

void VolDataEngine::rearmFolderScans()
{
    execSql(catalog_->optionsDb(),
            QStringLiteral("UPDATE dir_includes SET full_scan_done='n' WHERE volid='%1'").arg(checkedVolid(volid_)));
}

void VolDataEngine::scanNewFolders()
{
    QList<FolderToScan> folders;
    catalog_->foldersToScan(rootPath_, volid_, folders);
    for (const FolderToScan& folder : folders) {
        if (isTransferBlocked())
            break;
        FolderScanner scanner(catalog_, folder.folder, volid_, folder.id, rootPath_);
        if (!catalog_->refreshFilters())
            break;
        setStatusAndSave(StatusScanning);
        scanner.run();
    }
    if (!folders.isEmpty())
        writeLastDbBackup(QDateTime::currentDateTimeUtc().addDays(-1));
    setStatusAndSave(StatusIdle);
}

bool VolDataEngine::rootExists() const
{
    return QFileInfo(rootPath_).isDir();
}

void VolDataEngine::runPendingFiles(IPendingFileProcessor& processor)
{
    for (int round = 0; round < kPendingRounds; ++round) {
        if (isTransferBlocked() || storeUnreachable_ || !rootExists())
            break;
        catalog_->processPendingFiles(&processor, volid_);
        waitForStoreJobs(catalog_);
        // A file whose content another job was storing gave its record up;
        // the next round finds that content once its image row is written.
        catalog_->flushVersions();
    }
}

namespace {

// Why an opened path is not a file to store, for the log.
QString notStoredReason(int errnoValue)
{
    switch (errnoValue) {
    case ELOOP:
        return QStringLiteral("it is a symbolic link or a link is on its path");
    case EINVAL:
        return QStringLiteral("it is not a regular file (a device, socket or FIFO)");
    case EISDIR:
        return QStringLiteral("it is a folder");
    case EXDEV:
        return QStringLiteral("its path leaves its volume");
    default:
        return QString::fromLocal8Bit(std::strerror(errnoValue));
    }
}

}  // namespace

platform::UniqueFd VolDataEngine::openSource(const QString& sourcePath, struct stat* status, int* errnoValue) const
{
    const std::string native = nativePath(sourcePath);
    platform::VolumeRoot root = platform::VolumeRoot::open(nativePath(rootPath_));
    std::optional<std::string> relative = root.valid() ? root.relativePath(native) : std::nullopt;
    if (!relative) {
        // A source outside the live volume (a snapshot's copy) is reached
        // from the root of the filesystem that holds it.
        root = platform::VolumeRoot::open(platform::mountPointOf(native));
        relative = root.valid() ? root.relativePath(native) : std::nullopt;
    }
    if (!relative || relative->empty()) {
        *errnoValue = root.valid() ? EXDEV : ENOENT;
        return platform::UniqueFd();
    }
    platform::UniqueFd file = platform::openForBackupReadBeneath(root.fd(), *relative, status);
    *errnoValue = file.valid() ? 0 : (platform::lastError() == platform::ErrorSharingViolation ? EBUSY : errno);
    return file;
}

bool VolDataEngine::storeFile(const PendingFileRow& row, const QString& path, const QString& sourcePath,
                              const platform::FileOwnership* ownership)
{
    try {
        struct stat status {};
        int error = 0;
        const platform::UniqueFd source = openSource(sourcePath, &status, &error);
        if (ownership) {
            status.st_mode = (status.st_mode & S_IFMT) | (ownership->mode & 07777);
            status.st_uid = ownership->uid;
            status.st_gid = ownership->gid;
        }
        std::optional<FileUpload> upload;
        if (source.valid())
            upload.emplace(*store_, source.get());
        std::unique_ptr<StoreRecord> record =
            upload ? prepareRecord(row, path, *upload, status) : settleUnopened(row, path, error);
        if (record)
            storeRecord(std::move(record), path, row.tries, upload ? &*upload : nullptr);
    } catch (const MorluxException& e) {
        ServiceLog::instance().write("Exception in VolDataEngine::storeFile" + numberText(e.code));
    } catch (...) {
        ServiceLog::instance().write("Exception in VolDataEngine::storeFile");
    }
    return !isTransferBlocked();
}

std::unique_ptr<StoreRecord> VolDataEngine::settleUnopened(const PendingFileRow& row, const QString& path, int error)
{
    // In use by a writer, or a failure that may pass: the row stays queued.
    if (error == EBUSY || !rootExists())
        return nullptr;
    if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != EINVAL && error != EISDIR && error != EXDEV) {
        ServiceLog::instance().write("Not backed up for now, " + notStoredReason(error) + ": " + path);
        return nullptr;
    }
    // Gone since it was queued: nothing to store, but said, since a file
    // listed a moment ago that cannot be found is a path gone wrong as often
    // as a file deleted. Anything else is not a file to store.
    if (error == ENOENT || error == ENOTDIR) {
        ServiceLog::instance().write("Not backed up, it was not found where it was listed: " + path);
        passSummary().countSkipped(SkipReason::NotFound, path);
    } else {
        ServiceLog::instance().write("Not backed up, " + notStoredReason(error) + ": " + path);
        passSummary().countSkipped(SkipReason::NotARegularFile, path);
    }
    auto settled = std::make_unique<StoreRecord>(row.id);
    settled->size = row.size;
    settled->state = RecordSkip;
    return settled;
}

std::unique_ptr<StoreRecord> VolDataEngine::prepareRecord(const PendingFileRow& row, const QString& path,
                                                          FileUpload& upload, const struct stat& status)
{
    try {
        if (PathFilter::instance().accept(path)) {
            auto record = std::make_unique<StoreRecord>(row.id);
            record->size = row.size;
            upload.digest(record.get());
            if (!store_->sizeAllowed(record->storedSize)) {
                ServiceLog::instance().write("File exceeded the maimum allowed." + path);
                passSummary().countSkipped(SkipReason::TooLargeForStore);
                record->state = RecordSkip;
                catalog_->parkPendingFile(row.id);
                return record;
            }
            record->volid = volid_;
            record->parentId = row.parentId > 0 ? row.parentId : catalog_->dentryIdOf(volid_, row.pfrn);
            record->name = QFileInfo(path).fileName();
            record->state = RecordPrepared;
            record->attrs = attributeText(path);
            record->mode = status.st_mode & 07777;
            record->uid = status.st_uid;
            record->gid = status.st_gid;
            return record;
        }
        ServiceLog::instance().write("Not backed up, a path filter excludes it: " + path);
        passSummary().countSkipped(SkipReason::Filtered, path);
        auto settled = std::make_unique<StoreRecord>(row.id);
        settled->size = row.size;
        settled->state = RecordSkip;
        return settled;
    } catch (const MorluxException&) {
        return nullptr;
    } catch (...) {
        ServiceLog::instance().write("Unknown Exception in VolDataEngine::prepareRecord");
        ServiceLog::instance().write(path);
        return nullptr;
    }
}

bool VolDataEngine::storeRecord(std::unique_ptr<StoreRecord> record, const QString& path, int tries, FileUpload* upload)
{
    EngineState& state = engineState();
    SourceReadTick tick(state);
    const int64_t size = record->size;
    const int64_t rowId = record->pendingId;
    // A settled row (counted among the skipped where it was settled) only
    // leaves the queue: no version is written for it.
    const bool settled = record->state == RecordSkip;
    StoreRecord* pending = record.release();
    if (catalog_->addVersion(pending)) {
        if (!settled) {
            state.countFile();
            passSummary().countStored(size, rowId);
            tick.tick(size);
        }
        return !isTransferBlocked();
    }
    // The catalog holds the record in flight until it is queued or dropped.
    const QString md5 = pending->md5Hex;
    if (upload && upload->store(md5, pending->md5Base64, pending->storedSize, &tick)) {
        pending->state = RecordStored;
        catalog_->queueVersion(pending);
        state.countFile();
        passSummary().countStored(size, rowId);
    } else {
        if (upload && upload->storeFault()) {
            leaveForUnreachableStore(path, *upload->storeFault());
        } else {
            catalog_->incPendingTryCount(pending->pendingId);
            if (upload && upload->refusal())
                logRefused(path, *upload->refusal(), tries + 1);
        }
        catalog_->dropInFlight(md5);
        tick.reset();
    }
    return !isTransferBlocked();
}

void VolDataEngine::logRefused(const QString& path, const QString& reason, int tries)
{
    QString line = "Not backed up, the store refused it (" + reason + "), try " + numberText(tries) + " of " +
                   numberText(kPendingTries);
    if (tries >= kPendingTries)
        line += ", set aside until the tries are reset";
    ServiceLog::instance().write(line + ": " + path);
}

void VolDataEngine::leaveForUnreachableStore(const QString& path, const QString& reason)
{
    if (!reason.isEmpty() && !storeUnreachable_.exchange(true))
        ServiceLog::instance().write("Store unreachable, this pass stores no more files of " + rootPath_ + ": " +
                                     reason);
    passSummary().countSkipped(SkipReason::StoreUnreachable, path);
}
