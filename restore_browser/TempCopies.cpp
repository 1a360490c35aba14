/*
 * Makes temporary copies of catalog versions or local files and starts the opener on them. A copy
 * goes into this process's own cache folder or, when root opens something for a desktop user, into
 * that user's ViewerFolder, under a random name that keeps the extension. Downloads pass through
 * downloadInto, which gathers the store, the catalog record, the progress window and the look
 * before it calls downloadVerified. New copies for a viewer are listed for deletion unless a
 * runtime folder holds them, and internetCacheFolder clears the list of earlier runs before it
 * hands out the folder.
 */
#include "restore_browser/TempCopies.h"

#include "foundation/PathHelpers.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "platform/BeneathFiles.h"
#include "platform/DescriptorIo.h"
#include "platform/EnvironmentFolders.h"
#include "platform/UserProgramStart.h"
#include "platform/PrivateFiles.h"
#include "restore_browser/CMessageBoxDialog.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/CSHProgressWnd.h"
#include "restore_browser/NseEngine.h"
#include "restore_browser/NseStrings.h"
#include "restore_browser/ProgressTick.h"
#include "restore_browser/RestoreRun.h"
#include "restore_browser/RestoreStore.h"
#include "restore_browser/ViewerFolder.h"
#include "foundation/state/EngineState.h"
#include "storage/IStore.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

constexpr const char* kFolderName = "morlux-tarvik";
constexpr const char* kPendingListName = "pending-deletions";

void log(const QString& text) { ServiceLog::instance().write(text); }

QString decoded(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

bool usesRuntimeFolder() { return !environmentFolder("XDG_RUNTIME_DIR").empty(); }

// Empty when there is no folder to take (root with only a user's folders).
QString cacheBase()
{
    // The first folder that is not empty wins. With both variables passed over and a home of /root
    // the result is /root/.cache; callers append the browser's own folder name.
    if (const std::string runtime = environmentFolder("XDG_RUNTIME_DIR"); !runtime.empty())
        return decoded(runtime);
    if (const std::string cache = environmentFolder("XDG_CACHE_HOME"); !cache.empty())
        return decoded(cache);
    const std::string home = homeFolder();
    return home.empty() ? QString() : decoded(home) + QStringLiteral("/.cache");
}

// Root's copies are root's alone: the folder must still be root's own, 0700.
bool isPrivateToRoot(const QString& folder)
{
    if (::geteuid() != 0)
        return true;
    // The checks are made on the opened descriptor, so the folder judged is the one that was
    // opened. The mask 077 covers the group's and others' bits: a mode of 0750 leaves 050 and is
    // refused, 0700 leaves 0.
    const UniqueFd opened = openRootsOwnFolder(nativePath(folder));
    struct stat status {};
    return opened.valid() && ::fstat(opened.get(), &status) == 0 && (status.st_mode & 077) == 0;
}

QString pendingListPath() { return cacheBase() + '/' + kFolderName + '/' + kPendingListName; }

}  // namespace

QString internetCacheFolder()
{
    const QString base = cacheBase();
    if (base.isEmpty()) {
        log(QStringLiteral("No folder for temporary copies"));
        return {};
    }
    const QString folder = base + '/' + kFolderName;
    if (!QDir().mkpath(folder))
        return {};
    // mkpath leaves the mode of a new folder to the umask, which may give 0755. The mode is
    // narrowed before the check below, because root would otherwise refuse a folder it has just
    // made.
    platform::restrictExisting(nativePath(folder), 0700);
    if (!isPrivateToRoot(folder)) {
        log(QStringLiteral("Temporary copies not made in ") + folder + QStringLiteral(": not root's own folder"));
        return {};
    }
    // Done before the path is returned, so that a copy the caller makes with it is not yet on the
    // list being cleared.
    clearPendingDeletions();
    return folder;
}

void deleteAtNextStart(const QString& path)
{
    if (usesRuntimeFolder())
        return;
    QFile list(pendingListPath());
    // One UTF-8 path per line, the form clearPendingDeletions splits again. When the list cannot
    // be opened the file simply stays undeleted.
    if (list.open(QIODevice::Append))
        list.write(path.toUtf8() + '\n');
}

void clearPendingDeletions()
{
    // Once per process and folder: the folder follows the environment.
    static std::mutex mutex;
    static QSet<QString> cleared;
    const QString base = cacheBase();
    // Root does not act on a list in a folder that others could have written to.
    if (base.isEmpty() || !isPrivateToRoot(base + '/' + kFolderName))
        return;
    const QString folder = base + '/' + kFolderName + '/';
    {
        // The folder is marked as cleared before its list is read, so a second thread returns at
        // once instead of working through the same list. The lock is not held during the
        // deletions.
        std::lock_guard<std::mutex> lock(mutex);
        if (cleared.contains(folder))
            return;
        cleared.insert(folder);
    }
    {
        QFile list(pendingListPath());
        if (!list.open(QIODevice::ReadOnly))
            return;
        // With the folder /home/a/.cache/morlux-tarvik/, an entry for a file directly in it is
        // removed, while one with a further slash, such as sub/x, is passed over. The empty piece
        // after the last newline fails the prefix test.
        for (const QByteArray& line : list.readAll().split('\n')) {
            const QString path = QString::fromUtf8(line);
            // Only copies this browser made in its own folder.
            if (path.startsWith(folder) && !path.mid(folder.size()).contains('/'))
                QFile::remove(path);
        }
        // The whole list goes, including entries whose file could not be removed; those are not
        // tried again.
        list.close();
        list.remove();
    }
}

namespace {

// "{uuid}" and the name's extension (from its last '.'), as every copy is named.
QString copyName(const QString& catalogName)
{
    // The extension is kept because openers commonly choose a program by it. "report.tar.gz" gives
    // ".gz", ".profile" gives ".profile" as a whole, and a name without a dot gives the bare UUID.
    const qsizetype dot = catalogName.lastIndexOf('.');
    const QString extension = dot >= 0 ? catalogName.mid(dot) : QString();
    return QUuid::createUuid().toString(QUuid::WithBraces) + extension;
}

// The OPENER_COMMAND setting; empty when it is not set.
QString openerSetting()
{
    RegistryKey key;
    if (key.open(QStringLiteral("SOFTWARE\\MorluxTarvik"), KeyRead) == 0)
        return key.readValue(QStringLiteral("OPENER_COMMAND")).text();
    return {};
}

QString openerProgram()
{
    QString opener = openerSetting();
    if (opener.isEmpty())
        opener = QStringLiteral("xdg-open");
    // A setting with a slash is returned without checking that it exists, so a wrong path is not
    // noticed before the start. A plain name not found in PATH gives an empty string.
    return opener.contains('/') ? opener : QStandardPaths::findExecutable(opener);
}

// What to do when no opener was found, for the box under the log's text.
QString noOpenerHint()
{
    // Used when openerProgram returned nothing, so a setting found here is a plain name that PATH
    // does not have.
    const QString setting = openerSetting();
    if (!setting.isEmpty())
        return QStringLiteral("The OPENER_COMMAND setting names %1, which is not found.").arg(setting);
    return QStringLiteral("Open starts files with xdg-open, which the package xdg-utils brings (as root: apt-get "
                          "install xdg-utils).");
}

// The version, checked, as a new file `name` of the opened folder with this
// owner (when running as root) and, when given, mode instead of the
// version's; its own progress window.
bool downloadInto(CMorluxFileItem& item, int folder, const QString& name, const FileOwner& owner,
                  std::optional<mode_t> mode, RestoreFailure* failure = nullptr)
{
    // Every early return below comes before anything is written to the folder. Of these, only the
    // missing store sets failure; the others leave it as the caller had it.
    const std::shared_ptr<IStore> store = getRestoreStore();
    if (!store) {
        log(QStringLiteral("CMorluxFileItem::restore: NULL store"));
        if (failure)
            *failure = RestoreFailure::Unreachable;
        return false;
    }
    NseEngine* engine = NseEngine::instance();
    // A missing engine gives no version, so past the next check engine can be used without testing
    // it again.
    const std::optional<FileVersionRecord> version = engine ? engine->version(item.volid(), item.fileId()) : std::nullopt;
    if (!version || version->md5.isEmpty()) {
        log(QStringLiteral("CMorluxFileItem::restore: empty token, skip.") + QString::number(item.fileId()));
        return false;
    }
    IShellSite* site = item.site();
    CSHProgressWnd window(site);
    if (!window.created()) {
        showMessage(site, QString::fromLatin1(kProgressWindowCreateFailed), QString(), MB_ICONERROR);
        return false;
    }
    window.SetTitle(QStringLiteral("Retrieving file from server"));
    window.SetAnimation(1007);
    window.SetCancelMessage(QStringLiteral("File restore aborted on user request"));
    window.SetLineText(1, QStringLiteral("Retrieving file: %1").arg(version->name), false);
    window.SetAllowMinimize(true);
    window.SetCalculateTime(true);
    window.SetShowProgressBar(true);
    const HRESULT shown = window.Show(site ? site->ownerWindow() : 0);
    // Anything but S_OK ends the download, even another success code. The code is shown as an
    // unsigned number: 0x80004005 appears as 2147500037, not as a negative value.
    if (shown != S_OK) {
        showMessage(site, QString::fromLatin1(kProgressWindowShowFailed).replace(QLatin1String("%lu"),
                                                                                  QString::number(uint32_t(shown))),
                    QString(), MB_ICONERROR);
        return false;
    }
    ProgressTick tick(&window, version->imgSize);
    // The look starts from the version's attributes and recorded owner; the caller's owner then
    // replaces the recorded one. A mode from the caller comes before everything else. Without one,
    // root keeps only the owner's bits, so 0644 becomes 0600 and 0755 becomes 0700, and any other
    // user keeps the version's mode.
    RestoredLook look = restoredLook(version->attrs, engine->recordedOwner(item.volid(), item.fileId(), false));
    look.owner = owner;
    if (mode)
        look.mode = *mode;
    else if (::geteuid() == 0)
        look.mode = look.fileMode() & 0700;  // root's temporary copy is root's alone
    const DownloadOutcome outcome = downloadVerified(folder, nativePath(name), *store, &tick, *version, look, {},
                                                     [&tick] { return tick.isCancelled(); }, failure);
    if (outcome == DownloadOutcome::Cancelled) {
        log(QStringLiteral("CMorluxFileItem::restore: cancelled on user request, remove restored file"));
        return false;
    }
    if (outcome == DownloadOutcome::Failed)
        log(QStringLiteral("CMorluxFileItem::restore: failed.") + version->name);
    // Reached after success and failure alike, but not after a cancel, which has returned above.
    engine->forgetVersion(item.volid(), item.fileId());
    return outcome == DownloadOutcome::Done;
}

// The viewer's copies are the viewer's user's, readable by nobody else.
FileOwner ownerFor(const ViewerFolder& folder)
{
    // Giving a file to another user needs root, so ids are named only when the folder's user is
    // not the one this process runs as.
    return folder.user() == ::geteuid() ? FileOwner{} : FileOwner{folder.user(), folder.group()};
}

// Read-only even for the owner, so a viewer running as that user cannot simply save over the copy.
constexpr mode_t kViewerCopyMode = 0400;

}  // namespace

QString temporaryCopyPath(const QString& catalogName)
{
    const QString folder = internetCacheFolder();
    if (folder.isEmpty())
        return {};
    // Only a name is composed here and no file is made; the random UUID keeps two calls from
    // getting the same path.
    return folder + '/' + copyName(catalogName);
}

uid_t viewerUser() { return ::geteuid() == 0 ? desktopUser() : ::geteuid(); }

bool launchProgramFile(const QString& path, QString* why)
{
    const QString program = openerProgram();
    if (program.isEmpty()) {
        log(QStringLiteral("No program to open files with"));
        if (why)
            *why = QStringLiteral("No program to open files with.\n\n") + noOpenerHint();
        return false;
    }
    const bool started =
        startDetachedAsUser(viewerUser(), QFile::encodeName(program).toStdString(), {QFile::encodeName(path).toStdString()});
    if (!started) {
        log(QStringLiteral("Could not start ") + program);
        if (why)
            *why = QStringLiteral("Could not start ") + program;
    }
    // True means that the opener was started, not that it could show the file.
    return started;
}

QString copyForViewer(const QString& path)
{
    const uid_t user = viewerUser();
    // No copy is made in this case and nothing is listed for deletion: the caller gets its own
    // path back.
    if (user == ::geteuid())
        return path;
    const ViewerFolder folder = ViewerFolder::forUser(user);
    if (!folder.valid())
        return {};
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return {};
    // The file is held in memory as a whole while it is copied.
    const QByteArray bytes = source.readAll();
    PrivateFile copy = PrivateFile::create(folder.fd(), kViewerCopyMode);
    const QString name = copyName(QFileInfo(path).fileName());
    // The steps run from left to right and stop at the first failure. The name comes last, so the
    // viewer's user never finds an unfinished file or one with the wrong owner under it.
    if (!copy.valid() || !writeAll(copy.fd(), bytes.constData(), size_t(bytes.size())) ||
        !copy.setOwnerAndMode(ownerFor(folder), kViewerCopyMode) || !copy.publish(nativePath(name), false)) {
        log(QStringLiteral("Could not copy ") + path + QStringLiteral(" for its viewer"));
        return {};
    }
    folder.deleteAtNextStart(name);
    return folder.path() + '/' + name;
}

bool downloadVersion(CMorluxFileItem& item, const QString& destination, RestoreFailure* failure)
{
    // The user's own cache folder: opened without following a link, and the
    // copy made in it as every restored file is.
    const QFileInfo target(destination);
    // O_NOFOLLOW covers only the last name of the folder's path; links earlier in it are still
    // followed. The copy is then made relative to this descriptor.
    const UniqueFd folder(
        ::open(nativePath(target.absolutePath()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        log(QStringLiteral("CMorluxFileItem::restore: failed to open destination dir"));
        if (failure)
            *failure = RestoreFailure::TargetUnwritable;
        return false;
    }
    // A copy keeps the version's mode; it belongs to whoever asked for it.
    return downloadInto(item, folder.get(), target.fileName(), FileOwner{}, std::nullopt, failure);
}

bool openVersion(CMorluxNSEFolder& folder, const Selection& selection, QString& path)
{
    // A flag left set by an earlier cancel would make this download end as cancelled.
    engineState().pause = false;
    if (selection.empty())
        return false;
    const Ref<CNSEItem>& first = selection.front();
    // A folder also ends as false, but without a message, since nothing has failed.
    if (first->isFolder()) {
        if (IShellSite* site = folder.site())
            site->browseInto(static_cast<CNSEFolder&>(*first));
        return false;
    }
    auto& item = static_cast<CMorluxFileItem&>(*first);
    const ViewerFolder copies = ViewerFolder::forUser(viewerUser());
    const QString name = copyName(item.catalogName());
    // The folder is tested first because the download needs its descriptor. Every false from
    // downloadInto leads to this message, a cancel included.
    if (!copies.valid() || !downloadInto(item, copies.fd(), name, ownerFor(copies), kViewerCopyMode)) {
        showMessage(folder.site(), nseString(IDS_RESTORE_FAILED_RETRY), QString(), MB_ICONERROR);
        return false;
    }
    // path is written only on success. The copy is listed once it exists under its name, so a
    // failed download leaves no entry.
    path = copies.path() + '/' + name;
    copies.deleteAtNextStart(name);
    return true;
}
