#include "platform/shellkit/NSEItem.h"
#include "platform/shellkit/Registration.h"
#include "restore_browser/host/LoadedModule.h"
#include "restore_browser/host/TerminalSite.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include <variant>

using namespace platform;

namespace {

constexpr const char* kModuleFileName = "libMorluxNSE.so";

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

QString besideHost() { return QCoreApplication::applicationDirPath() + "/" + kModuleFileName; }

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

int registerModule(const QString& path, bool registering)
{
    LoadedModule module;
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
    if (found.empty())
        return registerModule(besideHost(), false);
    int status = 0;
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

QString variantText(const std::optional<Variant>& value)
{
    if (!value)
        return {};
    if (const QString* text = std::get_if<QString>(&*value))
        return *text;
    if (const uint64_t* number = std::get_if<uint64_t>(&*value))
        return QString::number(*number);
    return QString::number(std::get<DateValue>(*value).days, 'f', 6);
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
            if (!rootName.isEmpty() && entry.name != rootName)
                continue;
            if (!module_.load(entry.modulePath)) {
                err() << module_.error() << Qt::endl;
                return false;
            }
            root_ = module_.createFolder(entry.clsid);
            if (!root_) {
                err() << module_.error() << Qt::endl;
                return false;
            }
            root_->SetSite(&site_);
            rootName_ = entry.name;
            return true;
        }
        err() << "no registered folder " << (rootName.isEmpty() ? QStringLiteral("at all") : rootName) << Qt::endl;
        return false;
    }

    // Walks the names below the root; false when one is missing.
    bool walk(const QStringList& names)
    {
        item_ = root_;
        for (const QString& name : names) {
            if (!item_->isFolder())
                return notFound(name);
            std::vector<Ref<CNSEItem>> children;
            static_cast<CNSEFolder*>(item_.get())->listChildren(SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, children);
            Ref<CNSEItem> next;
            for (const Ref<CNSEItem>& child : children) {
                if (child->GetDisplayName(SHGDN_INFOLDER) == name)
                    next = child;
            }
            if (!next)
                return notFound(name);
            item_ = next;
        }
        return true;
    }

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
    LoadedModule module_;
    Ref<CNSEFolder> root_;
    Ref<CNSEItem> item_;
    QString rootName_;
};

int listFolder(Session& session)
{
    const Ref<CNSEItem> item = session.item();
    if (!item->isFolder()) {
        printItem(*item);
        return 0;
    }
    std::vector<Ref<CNSEItem>> children;
    auto* folder = static_cast<CNSEFolder*>(item.get());
    if (!folder->listChildren(SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, children))
        return 1;
    for (const Ref<CNSEItem>& child : children)
        printItem(*child);
    return 0;
}

int showColumns(Session& session)
{
    const Ref<CNSEItem> item = session.item();
    CNSEFolder* folder = item->parentFolder() ? item->parentFolder() : session.root().get();
    const std::vector<ColumnInfo> columns = folder->columns();
    for (size_t i = 0; i < columns.size(); ++i)
        out() << columns[i].title << "\t" << variantText(item->GetColumnValue(static_cast<int>(i), VT_BSTR)) << Qt::endl;
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Drives a registered shell module from the command line."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("register [module], unregister, computer, list [path], columns path, id path"));
    const QCommandLineOption idOption(QStringLiteral("id"), QStringLiteral("Start from a saved id list (hex)."),
                                      QStringLiteral("hex"));
    const QCommandLineOption answerOption(QStringLiteral("answer"),
                                          QStringLiteral("Answer the next question with this button (repeatable)."),
                                          QStringLiteral("button"));
    parser.addOption(idOption);
    parser.addOption(answerOption);
    parser.process(application);

    const QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        parser.showHelp(2);
    const QString command = arguments.front();
    if (command == QLatin1String("register"))
        return registerModule(arguments.size() > 1 ? QFileInfo(arguments[1]).absoluteFilePath() : besideHost(), true);
    if (command == QLatin1String("unregister"))
        return unregisterAll();
    if (command == QLatin1String("computer"))
        return listComputer();

    if (command != QLatin1String("list") && command != QLatin1String("columns") && command != QLatin1String("id")) {
        err() << "unknown command " << command << Qt::endl;
        return 2;
    }
    QStringList names = arguments.size() > 1 ? arguments[1].split('/', Qt::SkipEmptyParts) : QStringList();
    TerminalSite site(parser.values(answerOption));
    Session session(site);
    if (!session.open(names.isEmpty() ? QString() : names.takeFirst()))
        return 1;
    const bool found = parser.isSet(idOption) ? session.bind(QByteArray::fromHex(parser.value(idOption).toLatin1()))
                                              : session.walk(names);
    if (!found)
        return 1;
    if (command == QLatin1String("list"))
        return listFolder(session);
    if (command == QLatin1String("columns"))
        return showColumns(session);
    out() << session.item()->absoluteIdList().toHex() << Qt::endl;
    return 0;
}
