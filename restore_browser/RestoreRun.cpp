#include "restore_browser/RestoreRun.h"

#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/streams/DescriptorSink.h"
#include "platform/SystemError.h"
#include "restore_browser/CMessageBoxDialog.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/CSHProgressWnd.h"
#include "restore_browser/CmdClient.h"
#include "restore_browser/NseEngine.h"
#include "restore_browser/NseStrings.h"
#include "restore_browser/ProgressTick.h"
#include "restore_browser/RestoreLogLifetime.h"
#include "restore_browser/RestoreSinks.h"
#include "restore_browser/RestoreStore.h"
#include "restore_browser/TempCopies.h"
#include "service/state/EngineState.h"
#include "storage/IStore.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>

using namespace platform;

namespace {

void log(const QString& text) { ServiceLog::instance().write(text); }

// What is at the path now, links not followed; nothing when absent or when
// the volume cannot be reached (the restore then says why).
std::optional<struct stat> existingEntry(const QString& volid, const QString& path)
{
    QString why;
    const std::optional<Placement> placement = openPlacement(volid, path, false, why);
    if (!placement)
        return std::nullopt;
    return statBeneath(placement->folder.get(), placement->name);
}

// A restored folder's recorded mode and times, given after its children.
void giveFolderLook(int folder, const RestoredLook& look)
{
    if (::geteuid() == 0 && (look.owner.uid != uid_t(-1) || look.owner.gid != gid_t(-1)))
        if (::fchown(folder, look.owner.uid, look.owner.gid) != 0)
            log(QStringLiteral("restore: cannot give a folder its owner"));
    if (look.mode)
        ::fchmod(folder, *look.mode & 07777);
    if (look.modifiedSeconds)
        setModificationTime(folder, *look.modifiedSeconds, look.modifiedNanoseconds);
}

// Lists a folder's latest children, up to 10 attempts 100 ms apart.
ItemList listLatest(CMorluxNSEFolder& folder)
{
    ItemList children;
    NseEngine* engine = NseEngine::instance();
    if (!engine)
        return children;
    for (int attempt = 0; attempt < 10; ++attempt) {
        children.clear();
        if (engine->listChildren(folder.volid(), folder.id(), children, true))
            break;
        children.clear();
        QThread::msleep(100);
    }
    for (const Ref<CNSEItem>& child : children)
        child->setParentFolder(&folder);
    return children;
}

// The progress window of a restore, set up as the run shows it.
bool showRunWindow(CSHProgressWnd& window, IShellSite* site)
{
    if (!window.created()) {
        showMessage(site, QString::fromLatin1(kProgressWindowCreateFailed), QString(), MB_ICONERROR);
        return false;
    }
    window.SetTitle(QStringLiteral("Restoring files from server"));
    window.SetAnimation(1007);
    window.SetCancelMessage(QStringLiteral("File restore aborted on user request"));
    window.SetAllowMinimize(true);
    window.SetShowProgressBar(true);
    const HRESULT shown = window.Show(site ? site->ownerWindow() : 0);
    if (shown != S_OK) {
        showMessage(site, QString::fromLatin1(kProgressWindowShowFailed).replace(QLatin1String("%lu"),
                                                                                  QString::number(uint32_t(shown))),
                    QString(), MB_ICONERROR);
        return false;
    }
    return true;
}

}  // namespace

QString restoreLogPath()
{
    const QString logs = dataFolderPath() + QStringLiteral("logs/");
    if (::access(nativePath(logs).c_str(), W_OK) == 0)
        return logs + QStringLiteral("restore.txt");
    QString own = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (own.isEmpty())
        own = QDir::tempPath();
    own += QStringLiteral("/morlux-tarvik");
    QDir().mkpath(own);
    return own + QStringLiteral("/restore.txt");
}

RestoreContext::RestoreContext(IShellSite* site) : logPath(restoreLogPath()), site(site)
{
    log_.setFileName(logPath);
    if (log_.open(QIODevice::WriteOnly | QIODevice::Truncate))
        deleteAtRestart(logPath);
}

bool RestoreContext::askOverwrite(const QString& path)
{
    if (policy == OverwriteAll || !QFileInfo::exists(path))
        return false;
    if (policy == SkipAll)
        return true;
    CMessageBoxDialog dialog(site, site ? site->ownerWindow() : 0,
                             nseString(IDS_OVERWRITE_QUESTION).replace(QLatin1String("%s"), path),
                             nseString(IDS_RESTORE_FILES), MB_YESNO | MB_ICONQUESTION | MB_YES_TO_ALL | MB_NO_TO_ALL);
    const int answer = dialog.DoModal();
    if (answer == IDYESTOALL) {
        policy = OverwriteAll;
        return false;
    }
    if (answer == IDNOTOALL) {
        policy = SkipAll;
        return true;
    }
    return answer != IDYES;
}

void RestoreContext::writeLogLine(const QString& text)
{
    ++failures;
    if (log_.isOpen())
        log_.write(text.toLatin1() + "\n");
}

void RestoreContext::flushLog()
{
    if (log_.isOpen())
        log_.flush();
}

void RestoreContext::close() { log_.close(); }

std::unique_ptr<HashSinkSink> makeRestoreSink(int fd, IStore& store, WaitTick* tick, const FileVersionRecord& version)
{
    const int64_t cap = version.imgSize >= 0 ? version.imgSize : std::numeric_limits<int64_t>::max();
    auto file = std::make_unique<DescriptorSink>(fd, cap);
    if (version.encrypted == QLatin1String("c"))
        return std::make_unique<DecryptInflateSink>(std::move(file), *store.cipher(), version.compressedSize, tick);
    if (version.encrypted == QLatin1String("y"))
        return std::make_unique<DecryptSink>(std::move(file), *store.cipher(), version.imgSize, tick);
    return std::make_unique<TickSink>(std::move(file), tick);
}

namespace {

bool giveLook(PrivateFile& file, const RestoredLook& look)
{
    FileOwner owner;
    if (::geteuid() == 0)
        owner = look.owner;
    if (!file.setOwnerAndMode(owner, look.fileMode()))
        return false;
    return !look.modifiedSeconds || file.setModificationTime(*look.modifiedSeconds, look.modifiedNanoseconds);
}

}  // namespace

DownloadOutcome downloadVerified(int folder, const std::string& name, IStore& store, ProgressTick& tick,
                                 const FileVersionRecord& version, const RestoredLook& look,
                                 const std::function<void(const QString&)>& onError)
{
    bool ok = false;
    PrivateFile file = PrivateFile::create(folder, 0600);
    try {
        if (!file.valid())
            throw MorluxException(QStringLiteral("cannot create the restored file"), lastError());
        std::unique_ptr<HashSinkSink> sink = makeRestoreSink(file.fd(), store, &tick, version);
        ok = store.restoreVerified(version.md5, sink.get());
        sink->close();
    } catch (const MorluxException& e) {
        if (onError)
            onError(e.message());
        ok = false;
    }
    if (tick.isCancelled() || engineState().pause.load())
        return DownloadOutcome::Cancelled;
    if (!ok)
        return DownloadOutcome::Failed;
    if (!giveLook(file, look) || !file.publish(name)) {
        if (onError)
            onError(QStringLiteral("cannot put the restored file in place: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return DownloadOutcome::Failed;
    }
    return DownloadOutcome::Done;
}

void showRestoreError(IShellSite* site, int textId, int captionId, const QString& argument)
{
    showMessage(site, nseString(textId).replace(QLatin1String("%s"), argument), nseString(captionId),
                MB_ICONERROR | MB_TOPMOST);
}

void countSelection(CMorluxNSEFolder& folder, RestoreContext& context, ProgressTick& tick)
{
    try {
        NseEngine* engine = NseEngine::instance();
        for (const Ref<CNSEItem>& child : listLatest(folder)) {
            if (isTransferBlocked())
                break;
            tick.tick(1);
            if (child->isFolder()) {
                countSelection(static_cast<CMorluxNSEFolder&>(*child), context, tick);
            } else if (engine) {
                auto& file = static_cast<CMorluxFileItem&>(*child);
                if (const auto version = engine->cachedVersion(file.volid(), file.fileId()))
                    context.totalBytes += version->imgSize;
                ++context.totalFiles;
            }
        }
    } catch (...) {
    }
}

bool restoreFolder(CMorluxNSEFolder& folder, ProgressTick& tick, RestoreContext& context)
{
    engineState().pause = false;
    try {
        NseEngine* engine = NseEngine::instance();
        if (!engine)
            return true;
        const QString path = engine->folderPath(folder.volid(), folder.id());
        if (path.isEmpty()) {
            context.writeLogLine(folder.GetName() + QStringLiteral(", folder has no path on its volume"));
            return true;
        }
        if (const auto existing = existingEntry(folder.volid(), path); existing && !S_ISDIR(existing->st_mode)) {
            showRestoreError(context.site, IDS_FILE_AT_FOLDER_PATH, IDS_ERROR_CAPTION, path);
            return false;
        }
        bool made = false;
        QString why;
        const std::optional<Placement> opened = openFolderPlacement(folder.volid(), path, &made, why);
        if (!opened) {
            context.writeLogLine(path + QStringLiteral(", ") + why);
            showRestoreError(context.site, IDS_CREATE_FOLDER_FAILED, IDS_ERROR_CAPTION, path);
            return false;
        }
        for (const Ref<CNSEItem>& child : listLatest(folder)) {
            if (isTransferBlocked())
                break;
            if (child->isFolder())
                restoreFolder(static_cast<CMorluxNSEFolder&>(*child), tick, context);
            else
                restoreVersionInPlace(static_cast<CMorluxFileItem&>(*child), tick, context);
        }
        // Last: restoring the children changed the folder's times.
        if (made) {
            if (const auto entry = engine->dentries().find(folder.volid(), folder.id()))
                giveFolderLook(opened->folder.get(), restoredLook(entry->attrs));
        }
    } catch (...) {
    }
    return true;
}

bool restoreVersionInPlace(CMorluxFileItem& item, ProgressTick& tick, RestoreContext& context)
{
    NseEngine* engine = NseEngine::instance();
    const std::optional<FileVersionRecord> version = engine ? engine->version(item.volid(), item.fileId()) : std::nullopt;
    if (!version || version->md5.isEmpty()) {
        log(QStringLiteral("CMorluxFileItem::restore: empty token, skip."));
        return false;
    }
    const QString path = engine->versionPath(item.volid(), item.fileId(), version->name);
    if (path.isEmpty()) {
        context.writeLogLine(version->name + QStringLiteral(", no path on its volume, not restored"));
        return false;
    }
    if (const auto existing = existingEntry(item.volid(), path); existing && S_ISDIR(existing->st_mode)) {
        context.writeLogLine(path + QStringLiteral(", path exists and is a directory"));
        showRestoreError(context.site, IDS_FOLDER_AT_FILE_PATH, IDS_ERROR_CAPTION, path);
        return false;
    }
    if (context.askOverwrite(path))
        return true;
    QString why;
    const std::optional<Placement> placement = openPlacement(item.volid(), path, true, why);
    if (!placement) {
        context.writeLogLine(path + QStringLiteral(", not restored: ") + why);
        log(QStringLiteral("CMorluxFileItem::restore: ") + why + QStringLiteral(": ") + path);
        return false;
    }
    tick.setLine(QStringLiteral("Restoring:") + version->name, 1);
    const std::shared_ptr<IStore> store = getRestoreStore();
    if (!store) {
        log(QStringLiteral("CMorluxFileItem::restore: NULL store"));
        return false;
    }
    const DownloadOutcome outcome =
        downloadVerified(placement->folder.get(), placement->name, *store, tick, *version, restoredLook(version->attrs),
                         [](const QString& error) { log(QStringLiteral("CMorluxFileItem::restore: ") + error); });
    if (outcome == DownloadOutcome::Cancelled) {
        log(QStringLiteral("CMorluxFileItem::restore: canceled on user request, remove restored file"));
        return false;
    }
    if (outcome == DownloadOutcome::Failed) {
        log(QStringLiteral("CMorluxFileItem::restore: failed.") + version->name);
        context.writeLogLine(path + QStringLiteral(",restore failed, please try to restore the file again."));
        return false;
    }
    ++context.restored;
    tick.setLine(QStringLiteral("File(s) Restored:") + QString::number(context.restored) + QLatin1Char('/') +
                     QString::number(context.totalFiles),
                 3);
    engine->forgetVersion(item.volid(), item.fileId());
    return true;
}

bool restoreSelection(CMorluxNSEFolder& folder, const Selection& selection)
{
    IShellSite* site = folder.site();
    try {
        NseEngine* engine = NseEngine::instance();
        if (!engine || !engine->administrator()) {
            showMessage(site, nseString(IDS_ADMIN_REQUIRED), QString(), MB_ICONERROR);
            return false;
        }
        // A Cancel of an earlier run must not turn this one into a no-op.
        engineState().pause = false;
        CSHProgressWnd window(site);
        if (!showRunWindow(window, site))
            return false;
        window.SetLineText(1, QStringLiteral("Calculating files to restore..."), false);
        PauseGuard pause;
        RestoreContext context(site);
        ProgressTick tick(&window, 500);
        for (const Ref<CNSEItem>& item : selection) {
            if (isTransferBlocked())
                break;
            tick.tick(1);
            if (item->isFolder()) {
                countSelection(static_cast<CMorluxNSEFolder&>(*item), context, tick);
            } else {
                auto& file = static_cast<CMorluxFileItem&>(*item);
                if (const auto version = engine->cachedVersion(file.volid(), file.fileId()))
                    context.totalBytes += version->imgSize;
                ++context.totalFiles;
            }
        }
        tick.reset(context.totalBytes);
        for (const Ref<CNSEItem>& item : selection) {
            if (isTransferBlocked())
                break;
            if (item->isFolder()) {
                if (!restoreFolder(static_cast<CMorluxNSEFolder&>(*item), tick, context))
                    return false;
            } else {
                restoreVersionInPlace(static_cast<CMorluxFileItem&>(*item), tick, context);
            }
        }
        if (context.failures > 0) {
            const QString question =
                nseString(IDS_RESTORE_REPORT).replace(QLatin1String("%d"), QString::number(context.failures));
            if (showMessage(site, question, nseString(IDS_RESTORE_FILES), MB_YESNO | MB_ICONQUESTION) == IDYES) {
                context.flushLog();
                launchProgramFile(context.logPath);
            }
        }
        return true;
    } catch (const MorluxException& e) {
        log(QStringLiteral("restoreSelection: ") + e.message());
    } catch (...) {
        log(QStringLiteral("restoreSelection: unexpected failure"));
    }
    return false;
}
