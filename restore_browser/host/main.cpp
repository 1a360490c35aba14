/*
 * Drives registered shell modules from the command line. Registering, unregistering and listing
 * the namespaces work without a session; the other commands open one namespace, set its view
 * options, turn paths or saved id lists into a selection and act on it. A TerminalSite answers the
 * module's questions and receives its clipboard data. After the command the view options are put
 * back, and only then is the exit code chosen from the site's state and the command's status.
 */
#include "foundation/SiblingPrograms.h"
#include "platform/MachineRoot.h"
#include "shellkit/HostConsole.h"
#include "shellkit/NSEItem.h"
#include "shellkit/Registration.h"
#include "shellkit/VariantText.h"
#include "shellkit/VirtualFileWriter.h"
#include "shellkit/ShellModule.h"
#include "restore_browser/host/TerminalSite.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <variant>


using namespace platform;

namespace {

// Used when no module is named for registering, and when unregistering finds no registered
// namespace.
constexpr const char* kModuleFileName = "libMorluxNSE.so";

// Exit codes: 0 done, 1 something failed, 2 the command line was wrong, 130
// cancelled by a signal (as a shell reports an interrupted program).
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

// Pads to eight hex digits, so a result of 1 prints as 0x00000001.
QString hexResult(HRESULT result) { return QStringLiteral("0x%1").arg(static_cast<uint32_t>(result), 8, 16, QLatin1Char('0')); }

// The junctions under My Computer whose module is registered.
std::vector<RegisteredNamespace> namespaces()
{
    std::vector<RegisteredNamespace> found;
    for (const RegisteredNamespace& entry : registeredNamespaces(NamespaceLocation::MyComputer)) {
        if (!entry.modulePath.isEmpty())
            found.push_back(entry);
    }
    return found;
}

// Loads the module just for this call and runs its own registration entry. Gives 2 when the module
// cannot be loaded, 1 when the entry reports anything but S_OK, and 0 otherwise.
int registerModule(const QString& path, bool registering)
{
    platform::ShellModule module;
    if (!module.load(path)) {
        err() << module.error() << Qt::endl;
        return 2;
    }
    const HRESULT result = registering ? module.registerServer() : module.unregisterServer();
    if (result != S_OK) {
        err() << (registering ? "registration" : "unregistration") << " failed: " << hexResult(result) << Qt::endl;
        return 1;
    }
    return 0;
}

int unregisterAll()
{
    const std::vector<RegisteredNamespace> found = namespaces();
    // With nothing registered, the default module is still asked to unregister, so its entry runs
    // even when no namespace with a module path is left.
    if (found.empty())
        return registerModule(siblings::modulePath(QString::fromLatin1(kModuleFileName)), false);
    int status = 0;
    // A failure does not stop the loop: each module is tried and the highest status is kept, so
    // results of 0, 2 and 1 give 2.
    for (const RegisteredNamespace& entry : found)
        status = std::max(status, registerModule(entry.modulePath, false));
    return status;
}

int listComputer()
{
    for (const RegisteredNamespace& entry : namespaces())
        out() << "folder\t" << entry.name << "\t" << entry.clsid.text() << Qt::endl;
    return 0;
}

void printItem(CNSEItem& item)
{
    out() << (item.isFolder() ? "folder" : "file") << "\t" << item.GetDisplayName(SHGDN_INFOLDER) << Qt::endl;
}

// A session with one namespace: its module, its root and the host's site.
class Session {
public:
    explicit Session(TerminalSite& site) : site_(site) {}
    ~Session()
    {
        // Every reference goes before the module may unload.
        item_.reset();
        root_.reset();
    }

    bool open(const QString& rootName)
    {
        for (const RegisteredNamespace& entry : namespaces()) {
            // An empty name takes the first entry. Otherwise the first entry of that exact name is
            // used, and if it fails to load, no later one is tried.
            if (!rootName.isEmpty() && entry.name != rootName)
                continue;
            if (!module_.load(entry.modulePath)) {
                err() << module_.error() << Qt::endl;
                return false;
            }
            root_ = module_.create<CNSEFolder>(entry.clsid, IID_INSEFolder);
            if (!root_) {
                err() << module_.error() << Qt::endl;
                return false;
            }
            // The folder is given a plain pointer to the site, so the site has to outlive the
            // session; main declares it first for that.
            root_->SetSite(&site_);
            rootName_ = entry.name;
            return true;
        }
        err() << "no registered folder " << (rootName.isEmpty() ? QStringLiteral("at all") : rootName) << Qt::endl;
        if (rootName.isEmpty())
            err() << "Register the restore browser as root: MorluxNSEHost register" << Qt::endl;
        return false;
    }

    // Walks a path below the root. Names may hold '/' (a volume's mount
    // point), so each step takes the longest child name that the rest of
    // the path starts with.
    bool walk(const QString& path)
    {
        // An empty path skips the loop and leaves the root as the item.
        item_ = root_;
        QString rest = path;
        while (!rest.isEmpty()) {
            if (!item_->isFolder())
                return notFound(rest);
            std::vector<Ref<CNSEItem>> children;
            static_cast<CNSEFolder*>(item_.get())->listChildren(SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, children);
            Ref<CNSEItem> next;
            qsizetype taken = 0;
            for (const Ref<CNSEItem>& child : children) {
                const QString name = child->GetDisplayName(SHGDN_INFOLDER);
                // The added '/' keeps a name from matching part of a longer one: "doc" matches
                // "doc/a" but not "docs/a".
                const bool matches = rest == name || rest.startsWith(name + '/');
                // With children "a" and "a/b" and the rest "a/b/c", both match; "a/b" wins with 3
                // characters and "c" is left. Of equal names the first stays, and an empty name is
                // never taken.
                if (matches && name.size() > taken) {
                    next = child;
                    taken = name.size();
                }
            }
            if (!next)
                return notFound(rest);
            item_ = next;
            // Skips the name and the '/' after it. When the name was the whole rest, mid() starts
            // past the end and gives an empty string, which ends the loop.
            rest = rest.mid(taken + 1);
        }
        return true;
    }

    // Resolves an id list from the root, without comparing display names. On failure item_ is
    // null, so callers must check the result before using item().
    bool bind(const QByteArray& idList)
    {
        item_ = root_->bindToIdList(idList);
        if (!item_)
            err() << "the id list names no item" << Qt::endl;
        return bool(item_);
    }

    Ref<CNSEItem> item() const { return item_; }
    Ref<CNSEFolder> root() const { return root_; }

private:
    bool notFound(const QString& name)
    {
        err() << "not found: " << name << Qt::endl;
        return false;
    }

    TerminalSite& site_;
    // Declared before root_ and item_, so that member destruction, which runs in reverse, also
    // drops the references before the module.
    platform::ShellModule module_;
    Ref<CNSEFolder> root_;
    Ref<CNSEItem> item_;
    QString rootName_;
};

int listFolder(Session& session)
{
    const Ref<CNSEItem> item = session.item();
    // A file has no children to list, so it is printed itself.
    if (!item->isFolder()) {
        printItem(*item);
        return 0;
    }
    std::vector<Ref<CNSEItem>> children;
    auto* folder = static_cast<CNSEFolder*>(item.get());
    // A failed listing gives 1, while an empty folder prints nothing and gives 0.
    if (!folder->listChildren(SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, children))
        return 1;
    for (const Ref<CNSEItem>& child : children)
        printItem(*child);
    return 0;
}

// Turns a view option on or off for this run through the folder's menu and
// gives back what undoes it.
QString setViewOption(CNSEFolder& folder, const QString& showVerb, const QString& hideVerb, bool on)
{
    const Menu menu = folder.contextMenu({});
    // The menu offers the hide verb only while the option is on, so finding it tells the current
    // state.
    const bool isOn = menu.find(hideVerb) != nullptr;
    if (isOn == on)
        return {};
    // For example, an option that is off and wanted on gets the show verb, and the hide verb is
    // returned as the undo. An empty return means nothing was changed.
    folder.invokeVerb(on ? showVerb : hideVerb, {});
    return on ? hideVerb : showVerb;
}

CNSEFolder& folderOf(Session& session, const Ref<CNSEItem>& item)
{
    // The root has no parent, so it stands in as its own folder.
    return item->parentFolder() ? *item->parentFolder() : *session.root();
}

// Restore, open or copy of a selection in one folder.
int runOnSelection(Session& session, const QString& command, const Selection& selection, const QString& target)
{
    // The first item decides the folder for the whole selection, which must not be empty.
    CNSEFolder& folder = folderOf(session, selection.front());
    if (command == QLatin1String("restore"))
        return folder.invokeVerb(QStringLiteral("Restore"), selection) ? 0 : 1;
    if (command == QLatin1String("open"))
        return folder.invokeVerb(QStringLiteral("open"), selection) ? 0 : 1;
    // The cast relies on Session::open having set a TerminalSite as the site. The copy verb has to
    // leave a data object there, or there is nothing to write.
    auto* site = static_cast<TerminalSite*>(folder.site());
    if (!folder.invokeVerb(QStringLiteral("Copy"), selection) || !site->clipboard())
        return 1;
    int status = 0;
    // Each file is reported on its own: one that fails sets the status to 1, but the results after
    // it are still printed.
    for (const VirtualFileResult& result : writeVirtualFiles(*site->clipboard(), target)) {
        if (result.written) {
            out() << "copied\t" << result.name << Qt::endl;
        } else {
            err() << "not copied: " << result.name << (result.why.isEmpty() ? QString() : ": " + result.why) << Qt::endl;
            status = 1;
        }
    }
    return status;
}

int showColumns(Session& session)
{
    const Ref<CNSEItem> item = session.item();
    // Columns belong to the folder that holds the item, and the position in its list is the index
    // passed to GetColumnValue.
    CNSEFolder* folder = item->parentFolder() ? item->parentFolder() : session.root().get();
    const std::vector<ColumnInfo> columns = folder->columns();
    for (size_t i = 0; i < columns.size(); ++i)
        out() << columns[i].title << "\t" << variantText(item->GetColumnValue(static_cast<int>(i), VT_BSTR)) << Qt::endl;
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (!platform::acceptMachineRoot("MorluxNSEHost"))
        return kExitFailed;
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Drives a registered shell module from the command line."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("register [module], unregister, computer, list [path], columns path, id path, "
                                                "restore path..., open path, copy path... --to folder"));
    const QCommandLineOption idOption(QStringLiteral("id"), QStringLiteral("Start from a saved id list (hex)."),
                                      QStringLiteral("hex"));
    const QCommandLineOption answerOption(QStringLiteral("answer"),
                                          QStringLiteral("Answer the next question with this button (repeatable)."),
                                          QStringLiteral("button"));
    const QCommandLineOption versionsOption(QStringLiteral("versions"), QStringLiteral("List every version."));
    const QCommandLineOption hiddenOption(QStringLiteral("hidden"), QStringLiteral("List hidden folders."));
    const QCommandLineOption overwriteOption(
        QStringLiteral("overwrite"), QStringLiteral("Answer to existing files: ask (default), all or none."),
        QStringLiteral("answer"));
    const QCommandLineOption toOption(QStringLiteral("to"), QStringLiteral("The folder copies go to."),
                                      QStringLiteral("folder"));
    parser.addOption(idOption);
    parser.addOption(answerOption);
    parser.addOption(versionsOption);
    parser.addOption(hiddenOption);
    parser.addOption(overwriteOption);
    parser.addOption(toOption);
    parser.process(application);

    const QStringList arguments = parser.positionalArguments();
    // showHelp ends the process, so the command read below always exists.
    if (arguments.isEmpty())
        parser.showHelp(2);
    const QString command = arguments.front();
    // A module path given by the user is made absolute, so it no longer depends on the current
    // directory.
    if (command == QLatin1String("register"))
        return registerModule(arguments.size() > 1 ? QFileInfo(arguments[1]).absoluteFilePath() : siblings::modulePath(QString::fromLatin1(kModuleFileName)), true);
    if (command == QLatin1String("unregister"))
        return unregisterAll();
    if (command == QLatin1String("computer"))
        return listComputer();

    const QStringList known = {"list", "columns", "id", "restore", "open", "copy"};
    // Checked before a session opens, so a mistyped command loads no module and gives the usage
    // code.
    if (!known.contains(command)) {
        err() << "unknown command " << command << Qt::endl;
        return kExitUsage;
    }
    QStringList paths = arguments.mid(1);
    if (command == QLatin1String("copy")) {
        if (!parser.isSet(toOption)) {
            err() << "copy needs --to FOLDER" << Qt::endl;
            return kExitUsage;
        }
    }
    QStringList standing;
    const QString overwrite = parser.value(overwriteOption);
    // These texts must equal the button captions without '&', apart from case, because
    // showMessageBox compares them. With "ask" or no option the list stays empty, and --answer or
    // the box's default decides.
    if (overwrite == QLatin1String("all"))
        standing << QStringLiteral("Yes to all");
    else if (overwrite == QLatin1String("none"))
        standing << QStringLiteral("No to all");
    else if (!overwrite.isEmpty() && overwrite != QLatin1String("ask")) {
        err() << "--overwrite takes ask, all or none" << Qt::endl;
        return kExitUsage;
    }
    // Installed before the module is loaded, so a signal from here on sets the flag and the code
    // below still gets to undo the view options.
    TerminalSite::cancelOnInterrupt();
    TerminalSite site(parser.values(answerOption), standing);
    Session session(site);
    const QString first = paths.isEmpty() ? QString() : paths.front();
    // For "Root/dir/file" this is "Root". The first path picks the namespace for the whole run;
    // without a path the name is empty and the first registered one opens.
    const QString rootName = first.section('/', 0, 0);
    if (!session.open(rootName))
        return 1;
    const QString showVersions = QStringLiteral("Show File Versions");
    const QString hideVersions = QStringLiteral("Hide File Versions");
    const QString showHidden = QStringLiteral("Show Hidden Folders");
    const QString hideHidden = QStringLiteral("Hide Hidden Folders");
    // Both options are set before any path is walked. An option that is on without its switch is
    // turned off for the run. After this point main must reach the undo calls below, so failures
    // go into the status instead of returning early.
    const QString undoVersions = setViewOption(*session.root(), showVersions, hideVersions, parser.isSet(versionsOption));
    const QString undoHidden = setViewOption(*session.root(), showHidden, hideHidden, parser.isSet(hiddenOption));

    // Declared after the session so that it is destroyed first: its item references must be gone
    // before the module may unload.
    Selection selection;
    bool found = true;
    if (parser.isSet(idOption)) {
        for (const QString& hex : parser.values(idOption)) {
            // After one failure the && skips the remaining lookups, and found stays false.
            found = found && session.bind(QByteArray::fromHex(hex.toLatin1()));
            if (found)
                selection.push_back(session.item());
        }
    } else {
        // Without a path, one empty string is walked, which selects the root.
        for (const QString& path : paths.isEmpty() ? QStringList{QString()} : paths) {
            // Drops the root name but keeps later slashes: "Root//home/u" leaves "/home/u", so a
            // child named "/home" can still match.
            found = found && session.walk(path.section('/', 1));
            if (found)
                selection.push_back(session.item());
        }
    }
    int status = 1;
    // A failed lookup runs no command and leaves the status at 1. The list, columns and id
    // commands use the session's current item, the one looked up last; the others take the whole
    // selection.
    if (found && !selection.empty()) {
        if (command == QLatin1String("list"))
            status = listFolder(session);
        else if (command == QLatin1String("columns"))
            status = showColumns(session);
        else if (command == QLatin1String("id")) {
            // This hex text is the form that --id reads back through fromHex.
            out() << session.item()->absoluteIdList().toHex() << Qt::endl;
            status = 0;
        } else
            status = runOnSelection(session, command, selection, parser.value(toOption));
    }
    if (!undoVersions.isEmpty())
        session.root()->invokeVerb(undoVersions, {});
    if (!undoHidden.isEmpty())
        session.root()->invokeVerb(undoHidden, {});
    // Tested before wasInterrupted(), because a wrong answer sets the interrupt flag too and would
    // otherwise end with 130 instead of 2.
    if (site.hadUnknownAnswer())
        return kExitUsage;
    if (TerminalSite::wasInterrupted())
        return kExitCancelled;
    return status == 0 ? 0 : kExitFailed;
}
