/*
 * Serves what a module's folders and commands ask of their host: notices, message boxes, progress
 * windows, type names, icons, opening files and the destination of copied items. Commands may call
 * it off the GUI thread, so message boxes, opening and clipboard access pass through
 * runOnGuiThread, while browsing and changes leave as signals. Copied data reaches setClipboard,
 * which writes it to the folder named beforehand by copyNextTo, or else to a fresh folder whose
 * files are then offered on the clipboard. mutex_ guards the target, the failures and the current
 * clipboard folder, and is not held while files are written.
 */
#include "restore_browser/desktop/DesktopSite.h"

#include "platform/EnvironmentFolders.h"
#include "platform/UniqueFd.h"
#include "shellkit/NSEItem.h"
#include "shellkit/VirtualFileWriter.h"
#include "restore_browser/desktop/MessageBoxWindow.h"
#include "restore_browser/desktop/GuiThread.h"
#include "restore_browser/desktop/ProgressWindow.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMimeData>
#include <QMimeDatabase>
#include <QUrl>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

DesktopSite::DesktopSite(QWidget* window) : window_(window) {}

// The handle is the widget's address, not a window system id, so it has to be cast back to be
// used.
WindowHandle DesktopSite::ownerWindow() { return reinterpret_cast<WindowHandle>(window_.data()); }

void DesktopSite::browseInto(CNSEFolder& folder) { emit browseRequested(folder.absoluteIdList()); }

void DesktopSite::refreshView(CNSEFolder& folder) { emit changed(folder.absoluteIdList()); }

void DesktopSite::notifyChange(ChangeEvent event, const QByteArray& idList)
{
    if (event == SHCNE_UPDATEDIR || event == SHCNE_UPDATEITEM)
        emit changed(idList);
}

void DesktopSite::showMessageBox(const MessageBoxView& view, IMessageBoxController& controller)
{
    // The lambda captures by reference, which relies on runOnGuiThread returning only after it has
    // run.
    runOnGuiThread([&] {
        MessageBoxWindow box(view, controller, window_.data());
        box.run();
    });
}

std::unique_ptr<IProgressDialog> DesktopSite::createProgressDialog()
{
    return std::make_unique<ProgressHandle>(window_.data());
}

bool DesktopSite::openWithDefaultApplication(const QString& path)
{
    bool opened = false;
    runOnGuiThread([&] { opened = QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    return opened;
}

QString DesktopSite::typeNameOf(const QString& path)
{
    const QMimeDatabase types;
    // A trailing '/' marks a folder by the path alone, so the type is right even where nothing
    // exists under that name.
    const QMimeType type = path.endsWith('/') || QFileInfo(path).isDir() ? types.mimeTypeForName("inode/directory")
                                                                          : types.mimeTypeForFile(path);
    return type.comment();
}

IconLocation DesktopSite::iconOf(const QString& path)
{
    const QMimeDatabase types;
    const QMimeType type = path == QLatin1String("/") ? types.mimeTypeForName("inode/directory")
                                                      : types.mimeTypeForFile(path);
    // The filesystem root stands for a volume; a type the theme has no icon
    // for shows its family's (a spreadsheet's, a document's).
    QString name = path == QLatin1String("/") ? QStringLiteral("drive-harddisk") : type.iconName();
    if (!QIcon::hasThemeIcon(name) && QIcon::hasThemeIcon(type.genericIconName()))
        name = type.genericIconName();
    return IconLocation{IconLocation::Kind::Theme, name, 0};
}

void DesktopSite::copyNextTo(const QString& folder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    copyTarget_ = folder;
}

QStringList DesktopSite::lastCopyFailures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return copyFailures_;
}

bool DesktopSite::setClipboard(std::shared_ptr<DataObject> data)
{
    QString target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the target and clears it in one step, so it serves a single copy, even one that
        // brings no data.
        target = std::exchange(copyTarget_, QString());
    }
    if (!data)
        return false;
    return target.isEmpty() ? copyToClipboard(*data) : copyToFolder(*data, target);
}

// Replaces the failures of the copy before, so a clean run leaves an empty list. An item's reason,
// when there is one, goes on an indented line below its name.
bool DesktopSite::copyToFolder(const DataObject& data, const QString& folder)
{
    QStringList failures;
    for (const VirtualFileResult& result : writeVirtualFiles(data, folder)) {
        if (!result.written)
            failures << (result.why.isEmpty() ? result.name : result.name + QStringLiteral("\n    ") + result.why);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    copyFailures_ = failures;
    return failures.isEmpty();
}

namespace {

QString decoded(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The runtime folder's, made when missing; used only while it is this
// process's own and nobody else's (0700).
QString runtimeClipboardFolder()
{
    const std::string runtime = environmentFolder("XDG_RUNTIME_DIR");
    if (runtime.empty())
        return {};
    const std::string base = runtime + "/morlux-tarvik-clipboard";
    ::mkdir(base.c_str(), 0700);
    // The result of mkdir is not needed: the folder may exist already, and the open decides. A
    // link under that name is refused by O_NOFOLLOW, and the checks look at the opened folder
    // itself.
    const UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // Any right for group or others rules the folder out: 0700 & 077 is 0, while 0750 & 077 is
    // 050.
    if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0)
        return {};
    return decoded(base);
}

// Else one folder this process makes fresh (0700) in the temporary folder.
QString freshClipboardFolder()
{
    static std::mutex mutex;
    static QString made;
    std::lock_guard<std::mutex> lock(mutex);
    if (made.isEmpty()) {
        std::string pattern = temporaryFolder() + "/morlux-tarvik-clipboard-XXXXXX";
        // mkdtemp writes the final name into the pattern itself. On failure the name stays empty,
        // so the next copy tries again.
        if (::mkdtemp(pattern.data()))
            made = decoded(pattern);
    }
    return made;
}

// As root the copies are root's alone: the version's rights narrowed to the owner.
VirtualFileRights clipboardRights()
{
    return ::geteuid() == 0 ? VirtualFileRights::OwnerOnly : VirtualFileRights::Shared;
}

}  // namespace

QString DesktopSite::clipboardFolderBase()
{
    const QString runtime = runtimeClipboardFolder();
    return runtime.isEmpty() ? freshClipboardFolder() : runtime;
}

// Each copy gets a folder of its own (the names are the catalog's, so two
// copies may hold the same name); the previous copy's files go, as the
// clipboard no longer offers them.
bool DesktopSite::copyToClipboard(const DataObject& data)
{
    const QString base = clipboardFolderBase();
    if (base.isEmpty())
        return false;
    const QString folder = base + '/' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        return false;
    QList<QUrl> urls;
    // Items that could not be written are left out; the copy still succeeds when at least one was.
    for (const VirtualFileResult& result : writeVirtualFiles(data, folder, clipboardRights())) {
        if (result.written)
            urls << QUrl::fromLocalFile(folder + '/' + result.name);
    }
    // The previous copy has not been touched at this point, so it stays on the clipboard with its
    // files.
    if (urls.isEmpty()) {
        QDir(folder).removeRecursively();
        return false;
    }
    QString previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(clipboardFolder_, folder);
    }
    if (!previous.isEmpty())
        QDir(previous).removeRecursively();
    runOnGuiThread([&] {
        auto* mime = new QMimeData;
        mime->setUrls(urls);
        // The format is the word copy, then one encoded URL on each further line.
        QByteArray files = "copy";
        for (const QUrl& url : urls)
            files += '\n' + url.toEncoded();
        // What file managers of the GNOME family paste from.
        mime->setData(QStringLiteral("x-special/gnome-copied-files"), files);
        // The clipboard takes ownership of the data, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(mime);
    });
    return true;
}
