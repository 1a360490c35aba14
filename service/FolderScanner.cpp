#include "service/FolderScanner.h"

#include "catalog/ICatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/FileFilter.h"
#include "foundation/PathFilter.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "service/state/EngineState.h"

#include <QDir>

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

FolderScanner::FolderScanner(ICatalog* catalog, const QString& folderPath, const QString& volid, int64_t rowId)
    : catalog_(catalog), folderPath_(folderPath), volid_(volid), rowId_(rowId)
{
}

void FolderScanner::run()
{
    const bool walked = scanFolder(folderPath_);
    flushFolderAttributes();
    const bool flushed = flushPending() && pendingOk_;
    if (flushed && !isTransferBlocked() && walked)
        markFullScanDone();
    else
        ServiceLog::instance().write("Dir full scan not complete:" + folderPath_);
}

bool FolderScanner::scanFolder(const QString& path)
{
    uint64_t frn = 0;
    if (fileIdOf(path, frn))
        folders_.push_back({static_cast<int64_t>(frn), attributeText(path), path});
    // Hidden entries are left to the journal; links are not followed.
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                 QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        EngineState& state = engineState();
        if (state.pause || state.stop)
            break;
        if (entry.isDir())
            scanFolder(entry.absoluteFilePath());
        else
            visitFile(entry);
    }
    return true;
}

void FolderScanner::visitFile(const QFileInfo& file)
{
    if (!FileFilter::instance().accept(file.fileName()) || !PathFilter::instance().accept(file.absoluteFilePath()) ||
        !catalog_->isChangedSinceLastVersion(volid_, file))
        return;
    FileEntryRecord record;
    if (!makeFileEntryRecord(file, volid_, record))
        return;
    if (catalog_->dentryIdOf(volid_, record.pfrn) < 1)
        catalog_->resolvePathIds(volid_, file.absolutePath());
    files_.push_back(std::move(record));
    if (files_.size() > kPendingLimit) {
        flushFolderAttributes();
        if (!flushPending())
            pendingOk_ = false;
    }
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
    return transaction.end() && ok;
}

bool FolderScanner::flushFolderAttributes()
{
    SqlTransaction transaction(catalog_->catalogDb());
    for (const FolderAttributes& folder : folders_) {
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
