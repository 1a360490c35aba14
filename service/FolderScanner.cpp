/*
 * Walks one protected folder and queues its changed files for backup. run starts scanFolder, which
 * calls itself for subfolders and passes regular files to visitFile. Folder attributes gather in
 * folders_ and changed files in files_, and the two are written in batches through separate
 * connections. The folder is marked as fully scanned only when the walk and the writes of pending
 * files succeeded and transfers are not blocked.
 */
#include "service/FolderScanner.h"

#include "catalog/ICatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/FileFilter.h"
#include "foundation/PathFilter.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "service/PassSummary.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// The device and mount of a path, without following a symbolic link at its end. Empty when statx
// fails; a mount id of 0 means the kernel did not report one.
std::optional<FolderScanner::Place> placeOf(const QString& path)
{
    struct statx st {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) != 0)
        return std::nullopt;
    return FolderScanner::Place{makedev(st.stx_dev_major, st.stx_dev_minor),
                                (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0};
}

}  // namespace

bool makeFileEntryRecord(const QFileInfo& file, const QString& volid, FileEntryRecord& record)
{
    uint64_t frn = 0;
    uint64_t pfrn = 0;
    const QString path = file.absoluteFilePath();
    if (!fileIdOf(file.absolutePath(), pfrn) || !fileIdOf(path, frn))
        return false;
    int64_t size = 0;
    record.volid = volid;
    record.name = file.fileName();
    record.frn = static_cast<qint64>(frn);
    record.pfrn = static_cast<qint64>(pfrn);
    record.attrs = attributeTextAndSize(path, size);
    record.dentryId = -1;
    record.pid = -1;
    record.size = size;
    return true;
}

FolderScanner::FolderScanner(ICatalog* catalog, const QString& folderPath, const QString& volid, int64_t rowId,
                             const QString& volumeRoot)
    : catalog_(catalog), folderPath_(folderPath), volid_(volid), rowId_(rowId), volume_(placeOf(volumeRoot))
{
}

void FolderScanner::run()
{
    // Without a place for the volume root there is nothing to compare with, so no walk is made and
    // the scan counts as not complete.
    const bool walked = volume_ && (isOnVolume(folderPath_) ? scanFolder(folderPath_) : leaveOut(folderPath_));
    flushFolderAttributes();
    // flushPending stands first so that the last files are written even when an earlier batch
    // failed; pendingOk_ remembers that failure and keeps the scan from being marked done.
    const bool flushed = flushPending() && pendingOk_;
    // scanFolder returns true even when pause or stop cut it short, so its result alone does not
    // prove a complete walk.
    if (flushed && !isTransferBlocked() && walked)
        markFullScanDone();
    else
        ServiceLog::instance().write("Dir full scan not complete:" + folderPath_);
}

bool FolderScanner::scanFolder(const QString& path)
{
    Folder here;
    here.known = fileIdOf(path, here.frn);
    if (here.known)
        folders_.push_back({static_cast<int64_t>(here.frn), attributeText(path), path});
    // Hidden entries are left to the journal; links are not followed.
    // Links and special files are listed only to say why they are not stored.
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot,
                                                           QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        EngineState& state = engineState();
        // Looked at before each entry; while the flag stays set, the loops of the parent folders
        // end at their next entry too.
        if (state.pause || state.stop)
            break;
        if (lostBytesInDecoding(entry.absoluteFilePath())) {
            skipNameNotUtf8(entry.absoluteFilePath());
            continue;
        }
        // Links are tested first because isDir and isFile follow them, and a link to a folder
        // would otherwise be walked.
        if (entry.isSymLink())
            logNotStored(entry, "it is a symbolic link");
        else if (entry.isDir() && !isOnVolume(entry.absoluteFilePath()))
            leaveOut(entry.absoluteFilePath());
        else if (entry.isDir())
            scanFolder(entry.absoluteFilePath());
        else if (entry.isFile())
            visitFile(entry, here);
        else
            logNotStored(entry, "it is not a regular file (a device, socket or FIFO)");
    }
    return true;
}

void FolderScanner::logNotStored(const QFileInfo& entry, const char* reason)
{
    if (!FileFilter::instance().accept(entry.fileName()) || !PathFilter::instance().accept(entry.absoluteFilePath()))
        return;
    ServiceLog::instance().write(QStringLiteral("Not backed up, ") + QLatin1String(reason) + QStringLiteral(": ") +
                                 entry.absoluteFilePath());
    passSummary().countSkipped(SkipReason::NotARegularFile, entry.absoluteFilePath());
}

bool FolderScanner::isOnVolume(const QString& path) const
{
    const std::optional<Place> place = placeOf(path);
    return place && volume_ && place->device == volume_->device;
}

bool FolderScanner::leaveOut(const QString& path)
{
    // Neither the volume's walk nor its change records reach into another
    // subvolume or mount, and a subvolume's inode numbers repeat the
    // volume's. A device of its own without a mount of its own is a subvolume.
    const std::optional<Place> place = placeOf(path);
    // On Btrfs a subvolume shows a device number of its own under the mount id of the volume
    // around it. With a mount id of 0 the two cases cannot be told apart, and the path is reported
    // as another mounted volume.
    const bool subvolume = place && volume_ && place->mountId != 0 && place->mountId == volume_->mountId;
    const char* where = subvolume ? "it lies in another subvolume" : "it lies on another mounted volume";
    ServiceLog::instance().write(QStringLiteral("Not backed up, ") + QLatin1String(where) + QStringLiteral(": ") + path);
    passSummary().countSkipped(SkipReason::OtherVolume, path);
    // Leaving a folder out is no failure, so a run whose top folder lies elsewhere still counts as
    // walked.
    return true;
}

void FolderScanner::visitFile(const QFileInfo& file, Folder& folder)
{
    const QString path = file.absoluteFilePath();
    if (!folder.known || !FileFilter::instance().accept(file.fileName()) || !PathFilter::instance().accept(path))
        return;
    FileScanStatus status;
    if (!fileScanStatus(path, status))
        return;
    if (folder.entryId < 0) {
        // The folder's entry is made with the first file that needs it.
        folder.entryId = catalog_->dentryIdOf(volid_, qint64(folder.frn));
        if (folder.entryId < 1) {
            catalog_->resolvePathIds(volid_, file.absolutePath());
            folder.entryId = catalog_->dentryIdOf(volid_, qint64(folder.frn));
            folder.madeNow = true;
        }
    }
    // A folder that had no entry before this visit has no earlier saves to compare with, so its
    // files are queued without the time check.
    if (!folder.madeNow && !isChanged(folder, file.fileName(), status.changedSecs))
        return;
    FileEntryRecord record;
    record.volid = volid_;
    record.name = file.fileName();
    record.frn = qint64(status.frn);
    record.pfrn = qint64(folder.frn);
    record.attrs = status.attrs;
    record.dentryId = -1;
    record.pid = -1;
    record.size = status.size;
    files_.push_back(std::move(record));
    // A batch is written once it holds kPendingLimit + 1 files, which bounds the memory a large
    // walk takes. A failed batch does not stop the walk.
    if (files_.size() > kPendingLimit) {
        flushFolderAttributes();
        if (!flushPending())
            pendingOk_ = false;
    }
}

bool FolderScanner::isChanged(Folder& folder, const QString& name, qint64 changedSecs)
{
    // timesRead is set even when saveTimesIn gives nothing, so it is asked once per folder and the
    // files then use the single query below.
    if (!folder.timesRead) {
        folder.saveTimes = catalog_->saveTimesIn(volid_, folder.entryId);
        folder.timesRead = true;
    }
    if (folder.saveTimes)
        return folder.saveTimes->isChangedSince(name, changedSecs);
    return catalog_->isChangedSince(volid_, folder.entryId, name, changedSecs);
}

bool FolderScanner::flushPending()
{
    bool ok = true;
    SqlTransaction transaction(catalog_->pendingDb());
    for (const FileEntryRecord& record : files_) {
        if (!catalog_->addPendingFile(record)) {
            ServiceLog::instance().write("addPendingFile failed:" + record.name);
            ok = false;
        }
    }
    files_.clear();
    // end stands before ok so that it is called even after a failed record.
    return transaction.end() && ok;
}

bool FolderScanner::flushFolderAttributes()
{
    SqlTransaction transaction(catalog_->catalogDb());
    for (const FolderAttributes& folder : folders_) {
        // Empty attributes are not written, so they do not replace those in the catalog; the owner
        // is set either way.
        if (!folder.attrs.isEmpty())
            catalog_->setDentryAttributes(volid_, folder.attrs, folder.frn);
        catalog_->setDentryOwner(volid_, folder.frn, folder.path);
    }
    folders_.clear();
    transaction.end();
    return true;
}

bool FolderScanner::markFullScanDone()
{
    return execSql(catalog_->optionsDb(),
                   QStringLiteral("UPDATE dir_includes SET full_scan_done='y' WHERE id=%1").arg(rowId_));
}
