/*
 * Registers or unregisters a context-menu module, or loads the handlers registered for a target to
 * print their menu or run one verb of it. Registering ends in registerModule and touches no
 * handler. For list and run, main turns the arguments into absolute paths, picks the target, and
 * loadHandlers gives each extension those paths and the shared dialog site. The resulting vector
 * then goes to printMenu or runVerb. Setup order matters: the platform plugin is chosen before
 * QApplication exists, and options are parsed after it.
 */
#include "context_menu/host/DialogSite.h"
#include "foundation/SiblingPrograms.h"
#include "platform/MachineRoot.h"
#include "shellkit/ContextMenuExtension.h"
#include "shellkit/ContextMenuRegistration.h"
#include "shellkit/HostConsole.h"
#include "shellkit/Registration.h"
#include "shellkit/ShellModule.h"
#include "tray/TrayIconImage.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include <memory>
#include <vector>

using namespace platform;

namespace {

// Used when register or unregister is given no module path.
constexpr const char* kModuleFileName = "libMorluxCtxMenuExt.so";

// Exit codes: 0 done, 1 the entry is not offered or failed, 2 the command line
// or the module was wrong.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A module that cannot be loaded gives exit code 2, one that loads but refuses the call gives 1.
// Only exactly S_OK counts as done, so another success code such as S_FALSE is reported as a
// failure.
int registerModule(const QString& path, bool registering)
{
    ShellModule module;
    if (!module.load(path)) {
        err() << module.error() << Qt::endl;
        return kExitUsage;
    }
    const HRESULT result = registering ? module.registerServer() : module.unregisterServer();
    if (result != S_OK) {
        err() << (registering ? "registration" : "unregistration") << " failed" << Qt::endl;
        return kExitFailed;
    }
    return 0;
}

// One loaded handler with the selection handed over. The extension is
// declared last so that it goes before its module may unload.
struct Handler {
    std::unique_ptr<ShellModule> module;
    Ref<CContextMenuExtension> extension;
};

// The handlers registered for the target, each loaded from its module.
std::vector<Handler> loadHandlers(const QString& target, const QStringList& paths, IContextMenuSite& site)
{
    // A handler that cannot be loaded or created is reported and skipped, so one broken
    // registration does not hide the others. An empty result therefore means none was registered
    // or none could be used.
    std::vector<Handler> handlers;
    for (const RegisteredHandler& entry : contextMenuHandlers(target)) {
        Handler handler;
        handler.module = std::make_unique<ShellModule>();
        if (entry.modulePath.isEmpty() || !handler.module->load(entry.modulePath)) {
            err() << entry.name << ": " << handler.module->error() << Qt::endl;
            continue;
        }
        const Ref<IUnknown> object = handler.module->createObject(entry.clsid, IID_IContextMenuExtension);
        if (!object) {
            err() << entry.name << ": " << handler.module->error() << Qt::endl;
            continue;
        }
        handler.extension = Ref<CContextMenuExtension>(static_cast<CContextMenuExtension*>(object.get()));
        // Only the site's address is passed, so the caller's site has to outlive the returned
        // handlers.
        handler.extension->Initialize(paths, &site);
        handlers.push_back(std::move(handler));
    }
    return handlers;
}

// The restore browser's root: the first registered namespace folder that has
// handlers of its own.
QString rootTarget()
{
    // MyComputer is searched before Desktop, and a namespace without handlers is passed over. When
    // no namespace has any, the returned target is empty.
    for (const NamespaceLocation location : {NamespaceLocation::MyComputer, NamespaceLocation::Desktop}) {
        for (const RegisteredNamespace& entry : registeredNamespaces(location)) {
            if (!contextMenuHandlers(classTarget(entry.clsid)).empty())
                return classTarget(entry.clsid);
        }
    }
    return {};
}

// Each entry is one line of state, verb and help text with tabs between them; a separator is a
// lone "-".
void printMenu(const Menu& menu)
{
    for (const Menu::Entry& entry : menu.entries()) {
        if (entry.isSeparator())
            out() << "-" << Qt::endl;
        else
            out() << (entry.enabled ? "enabled" : "grayed") << '\t' << entry.verb << '\t' << entry.helpText << Qt::endl;
    }
}

// The first handler that offers the verb enabled decides the exit code: if its call fails, later
// handlers are not tried. A grayed entry does not end the search.
int runVerb(std::vector<Handler>& handlers, const QString& verb)
{
    for (Handler& handler : handlers) {
        const Menu menu = handler.extension->menu();
        if (const Menu::Entry* entry = menu.find(verb); entry && entry->enabled)
            return handler.extension->invokeVerb(verb) ? 0 : kExitFailed;
    }
    err() << "not offered here: " << verb << Qt::endl;
    return kExitFailed;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (!platform::acceptMachineRoot("MorluxCtxMenuHost"))
        return kExitFailed;
    // The raw arguments are scanned because the parser needs the application, and the application
    // needs its platform already chosen.
    const bool printed = [&] {
        for (int i = 1; i < argc; ++i) {
            if (QByteArray(argv[i]) == "--print")
                return true;
        }
        return false;
    }();
    // Printed runs and runs without a display still have widgets to read.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        (printed || (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The menu's boxes and windows are the product's.
    application.setWindowIcon(trayIconImage());
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows or runs the folder context menu of registered extensions."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("register [module], unregister [module], list [folder...], "
                                                "run verb [folder...]"));
    const QCommandLineOption rootOption(QStringLiteral("root"),
                                        QStringLiteral("The menu of the restore browser's root instead of folders."));
    const QCommandLineOption printOption(QStringLiteral("print"),
                                         QStringLiteral("Print what dialogs say instead of showing them."));
    parser.addOption(rootOption);
    parser.addOption(printOption);
    parser.process(application);

    const QStringList arguments = parser.positionalArguments();
    // showHelp ends the program, so front() below always has an argument to return.
    if (arguments.isEmpty())
        parser.showHelp(kExitUsage);
    const QString command = arguments.front();
    if (command == QLatin1String("register") || command == QLatin1String("unregister")) {
        // A given path is made absolute against the current directory before it is registered.
        const QString path = arguments.size() > 1 ? QFileInfo(arguments[1]).absoluteFilePath() : siblings::modulePath(QString::fromLatin1(kModuleFileName));
        return registerModule(path, command == QLatin1String("register"));
    }
    const bool running = command == QLatin1String("run");
    if ((command != QLatin1String("list") && !running) || (running && arguments.size() < 2)) {
        err() << "unknown command or missing verb" << Qt::endl;
        return kExitUsage;
    }
    QStringList paths;
    // The verb takes one more place: in "run open /a" the folders start at index 2, in "list /a"
    // at index 1.
    for (const QString& path : arguments.mid(running ? 2 : 1))
        paths << QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const bool root = parser.isSet(rootOption);
    // True for both wrong cases: --root with folders compares true with true, and neither of them
    // compares false with false.
    if (root == !paths.isEmpty()) {
        err() << "name folders or --root, not both" << Qt::endl;
        return kExitUsage;
    }
    const QString target = root ? rootTarget() : QString::fromLatin1(kDirectoryTarget);
    // Declared before the handlers, so it is destroyed after the extensions that hold its address.
    DialogSite site(parser.isSet(printOption));
    std::vector<Handler> handlers = loadHandlers(target, paths, site);
    if (handlers.empty()) {
        err() << "no context-menu handler is registered here" << Qt::endl;
        err() << "Register the folder menu as root: MorluxCtxMenuHost register" << Qt::endl;
        return kExitFailed;
    }
    if (running)
        return runVerb(handlers, arguments[1]);
    for (Handler& handler : handlers)
        printMenu(handler.extension->menu());
    return 0;
}
