// The product as `cmake --install` stages it (DESTDIR, prefix /usr), run from
// that tree only: every program runs in a mount namespace of its own in which
// a tmpfs covers the build folder, so nothing of the build tree can be found.
// The menu entries that start another program must start the staged one:
// the folder menu's through its host, the browser window's and the tray's as
// a person picks them on an X display, and the setup's start of the tray.

#include "context_menu/FileManagerEntries.h"
#include "platform/SystemdUnit.h"
#include "shellkit/ContextMenuRegistration.h"
#include "shellkit/Registration.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/support/RunningPrograms.h"
#include "tests/support/WaitUntil.h"
#include "tests/tray/DesktopSession.h"
#include "tests/tray/TrayHost.h"
#include "tests/tray/TrayTestSupport.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace browsertest;

namespace {

QString buildDir()
{
    const QString binaryDir = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    return QFileInfo(binaryDir.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : binaryDir)
        .canonicalFilePath();
}

struct ProgramRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

class StagedTree {
public:
    bool install(QString* why)
    {
        QProcess cmake;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DESTDIR", dest_.path());
        cmake.setProcessEnvironment(env);
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start("cmake", {"--install", buildDir(), "--prefix", "/usr"});
        cmake.waitForFinished(300000);
        *why = QString::fromLocal8Bit(cmake.readAll());
        return cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0;
    }

    QString path(const QString& belowPrefix) const { return dest_.path() + "/usr" + belowPrefix; }
    QString program(const QString& name) const { return path("/bin/" + name); }

    // unshare's arguments that run program in a namespace without the build folder.
    static QStringList hidden(const QString& program, const QStringList& arguments)
    {
        return QStringList{"-m", "--propagation", "private", "--", "/bin/sh", "-c",
                           "mount -t tmpfs -o size=1m hidden \"$0\" && exec \"$@\"", buildDir(), program} +
               arguments;
    }

    static ProgramRun run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start("unshare", hidden(program, arguments));
        process.waitForFinished(120000);
        return ProgramRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                   QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
    }

    // The same without waiting: a program with windows.
    static std::unique_ptr<QProcess> start(const QString& program, const QStringList& arguments,
                                           const QProcessEnvironment& env)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start("unshare", hidden(program, arguments));
        process->waitForStarted();
        return process;
    }

    QString root() const { return dest_.path(); }

private:
    QTemporaryDir dest_{QDir::tempPath() + "/morlux-staged-XXXXXX"};
};

// A program of the staged tree taken away while the object lives.
class MissingProgram {
public:
    explicit MissingProgram(QString path) : path_(std::move(path)) { moved_ = QFile::rename(path_, path_ + ".away"); }
    ~MissingProgram()
    {
        if (moved_)
            QFile::rename(path_ + ".away", path_);
    }
    bool moved() const { return moved_; }

private:
    QString path_;
    bool moved_ = false;
};

// An X display with a session bus and a tray host on it, where the staged
// window programs run and the test types and clicks as a person would.
class Desktop {
public:
    bool start()
    {
        ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
        return display_.start() && bus_.start() && host_.start(bus_.address());
    }

    traytest::TrayHost& host() { return host_; }

    QProcessEnvironment environment(const QString& machineRoot) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MORLUX_ROOT", machineRoot);
        env.insert("DISPLAY", display_.name());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        return env;
    }

    QString xdotool(const QStringList& arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(environment({}));
        process.start("xdotool", arguments);
        process.waitForFinished(testsupport::kEventLimitMs);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // The id of a shown window whose whole name is name; empty when none
    // showed within the time.
    QString window(const QString& name, int timeoutMs = testsupport::kEventLimitMs) const
    {
        QString id;
        traytest::waitFor(
            [&] {
                id = xdotool({"search", "--onlyvisible", "--name", '^' + QRegularExpression::escape(name) + '$'})
                         .section('\n', 0, 0);
                return !id.isEmpty();
            },
            timeoutMs);
        return id;
    }

    // Gives the window the keyboard and types the keys.
    void type(const QString& window, const QStringList& keys) const
    {
        xdotool({"windowfocus", "--sync", window});
        xdotool(QStringList{"key", "--delay", "150"} + keys);
    }

private:
    QTemporaryDir runtime_;
    traytest::XDisplay display_;
    traytest::SessionBus bus_;
    traytest::TrayHost host_;
};

// Every log the programs wrote on the machine root, one after the other.
QString logsOf(const QString& machineRoot)
{
    QString text;
    const QString folder = machineRoot + "/var/lib/Morlux/Tarvik/logs";
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        text += QString::fromUtf8(readFileBytes(folder + '/' + name));
    return text;
}

class InstalledTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a mount namespace that hides the build folder needs root";
        for (const char* program : {"unshare", "cmake"})
            if (QStandardPaths::findExecutable(program).isEmpty())
                GTEST_SKIP() << program << " is not installed";
        QString said;
        ASSERT_TRUE(tree.install(&said)) << said.toStdString();
    }

    void TearDown() override { testsupport::endProgramsBelow(tree.root()); }

    // The first program a desktop of the tests needs that is not installed.
    static QString missingDesktopProgram()
    {
        for (const char* program : {"Xvfb", "dbus-daemon", "xdotool"})
            if (!traytest::hasProgram(program))
                return QString::fromLatin1(program);
        return {};
    }

    StagedTree tree;
};

}  // namespace

TEST_F(InstalledTree, IsWholeRestoresAndTheFolderMenuStartsTheStagedPrograms)
{
    // The staged tree is whole.
    for (const char* relative :
         {"/bin/MorluxSvc", "/bin/morlux-settings", "/bin/MorluxSetup", "/bin/MorluxOptions", "/bin/MorluxTray",
          "/bin/MorluxNSEHost", "/bin/MorluxNSEBrowser", "/bin/MorluxCtxMenuHost", "/lib/morlux/libMorluxNSE.so",
          "/lib/morlux/libMorluxCtxMenuExt.so", "/share/applications/morlux-tarvik-browser.desktop",
          "/share/applications/morlux-tarvik-setup.desktop", "/share/applications/morlux-tarvik-options.desktop",
          "/share/icons/hicolor/scalable/apps/morlux-tarvik.svg", "/share/polkit-1/actions/org.morlux.tarvik.setup.policy",
          "/share/polkit-1/actions/org.morlux.tarvik.options.policy", "/lib/systemd/system/tarvik.service"})
        EXPECT_TRUE(QFileInfo::exists(tree.path(relative))) << relative;
    for (const char* entry : {"browser", "setup", "options"}) {
        const QString text = QString::fromUtf8(
            readFileBytes(tree.path(QStringLiteral("/share/applications/morlux-tarvik-%1.desktop").arg(entry))));
        EXPECT_TRUE(text.contains("\nExec=\"/usr/bin/Morlux") && text.contains("\nIcon=morlux-tarvik\n"))
            << text.toStdString();
    }
    EXPECT_TRUE(readFileBytes(tree.path("/share/polkit-1/actions/org.morlux.tarvik.options.policy"))
                    .contains(">/usr/bin/MorluxOptions</annotate>"));
    // The unit is the one `MorluxSvc -install` writes for the installed program.
    platform::ServiceUnit unit;
    unit.description = "Morlux Tarvik Service";
    unit.command = {"/usr/bin/MorluxSvc"};
    unit.stopTimeoutSeconds = 90;
    EXPECT_EQ(readFileBytes(tree.path("/lib/systemd/system/tarvik.service")).toStdString(),
              platform::serviceUnitText(unit));

    World world;
    SKIP_UNLESS_VOLUME(world.volume);
    world.build([](const QString& folder) { writeFileBytes(folder + "/a.txt", "a"); }, 0, 1);
    ASSERT_TRUE(world.setUpError.isEmpty()) << world.setUpError.toStdString();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", world.root.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The programs keep one instance a user in the runtime folder: one of
    // their own, or a program another test runs at the same time would take
    // this test's start for a second instance and end it at once.
    QTemporaryDir runtime;
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    env.insert("XDG_RUNTIME_DIR", runtime.path());

    // Nothing of the build tree is there for the staged programs.
    EXPECT_EQ(StagedTree::run("/bin/sh", {"-c", "test -e \"$0\"", buildDir() + "/tray/MorluxTray"}, env).exitCode, 1);

    // Registered from the staged tree, the modules are the staged ones.
    for (const char* host : {"MorluxNSEHost", "MorluxCtxMenuHost"}) {
        const ProgramRun registered = StagedTree::run(tree.program(host), {"register"}, env);
        ASSERT_EQ(registered.exitCode, 0) << host << ": " << registered.errors.toStdString();
    }
    const std::vector<platform::RegisteredNamespace> namespaces =
        platform::registeredNamespaces(NamespaceLocation::MyComputer);
    ASSERT_EQ(namespaces.size(), 1u);
    EXPECT_EQ(namespaces[0].modulePath, tree.path("/lib/morlux/libMorluxNSE.so"));
    const std::vector<platform::RegisteredHandler> handlers =
        platform::contextMenuHandlers(QString::fromLatin1(platform::kDirectoryTarget));
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_EQ(handlers[0].modulePath, tree.path("/lib/morlux/libMorluxCtxMenuExt.so"));
    for (const QString& entry : fileManagerEntryPaths())
        EXPECT_TRUE(readFileBytes(entry).contains(tree.program("MorluxCtxMenuHost").toUtf8())) << entry.toStdString();

    // A restore through the staged host and module.
    const ProgramRun listed = StagedTree::run(tree.program("MorluxNSEHost"), {"list", "Morlux Tarvik"}, env);
    ASSERT_EQ(listed.exitCode, 0) << listed.errors.toStdString();
    const QString volumeName = listed.output.section('\n', 0, 0).section('\t', 1);
    ASSERT_FALSE(volumeName.isEmpty()) << listed.output.toStdString();
    writeFileBytes(world.folder + "/four.txt", "changed since");
    const ProgramRun restored = StagedTree::run(
        tree.program("MorluxNSEHost"),
        {"restore", "Morlux Tarvik/" + volumeName + "/data/four.txt", "--overwrite", "all"}, env);
    EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();
    EXPECT_EQ(readFileBytes(world.folder + "/four.txt"), world.versions.back().toUtf8());

    // The context menu's entries start the staged programs.
    const struct {
        const char* verb;
        const char* program;
    } launches[] = {{"Tarvik Folders and Options", "MorluxOptions"}, {"Tarvik Settings", "MorluxSetup"}};
    for (const auto& launch : launches) {
        const ProgramRun ran = StagedTree::run(tree.program("MorluxCtxMenuHost"), {"--print", "run", launch.verb, "--root"}, env);
        EXPECT_EQ(ran.exitCode, 0) << launch.verb << ": " << ran.errors.toStdString();
        EXPECT_EQ(ran.output, "") << launch.verb;
        EXPECT_TRUE(testsupport::startedAndEnded(tree.program(launch.program))) << launch.verb << " started no " << launch.program;
    }

    // A program missing from the tree is told, with where it was looked for.
    const QString options = tree.program("MorluxOptions");
    std::unique_ptr<MissingProgram> away = std::make_unique<MissingProgram>(options);
    ASSERT_TRUE(away->moved());
    const ProgramRun missing =
        StagedTree::run(tree.program("MorluxCtxMenuHost"), {"--print", "run", "Tarvik Folders and Options", "--root"}, env);
    away.reset();
    EXPECT_TRUE(missing.output.contains("\"Tarvik Folders and Options\" could not be opened.\nMorluxOptions was not "
                                        "found: not at " + options + ", nor on PATH."))
        << missing.output.toStdString();
    world.stop();
}

TEST_F(InstalledTree, TheBrowserWindowsMenuStartsTheStagedSettingsAndOptions)
{
    if (!missingDesktopProgram().isEmpty())
        GTEST_SKIP() << missingDesktopProgram().toStdString() << " is not installed (scripts/install-deps.sh installs it)";
    World world;
    SKIP_UNLESS_VOLUME(world.volume);
    world.build([](const QString& folder) { writeFileBytes(folder + "/a.txt", "a"); }, 0, 0);
    ASSERT_TRUE(world.setUpError.isEmpty()) << world.setUpError.toStdString();
    Desktop desktop;
    ASSERT_TRUE(desktop.start()) << "no X display or session bus";
    const QProcessEnvironment env = desktop.environment(world.root.path());
    ASSERT_EQ(StagedTree::run(tree.program("MorluxNSEHost"), {"register"}, env).exitCode, 0);

    const std::unique_ptr<QProcess> browser = StagedTree::start(tree.program("MorluxNSEBrowser"), {}, env);
    const QString window = desktop.window("Morlux Tarvik");
    ASSERT_FALSE(window.isEmpty()) << "the browser showed no window";
    // The File menu is the folder's own menu; Up from its first entry goes
    // round to Close, then to the entries above it.
    const struct {
        const char* caption;
        const char* program;
        QStringList keys;
    } launches[] = {{"Tarvik Settings", "MorluxSetup", {"alt+f", "Up", "Up", "Return"}},
                    {"Tarvik Folders and Options", "MorluxOptions", {"alt+f", "Up", "Up", "Up", "Return"}}};
    for (const auto& launch : launches) {
        desktop.type(window, launch.keys);
        EXPECT_TRUE(testsupport::startedAndEnded(tree.program(launch.program)))
            << launch.caption << " started no " << launch.program;
    }

    // A program missing from the tree is told, with where it was looked for.
    MissingProgram away(tree.program("MorluxSetup"));
    ASSERT_TRUE(away.moved());
    desktop.type(window, launches[0].keys);
    EXPECT_FALSE(desktop.window("MorluxNSE", testsupport::kEventLimitMs).isEmpty()) << "no box told the failure";
    const QString said = "Launch failed: MorluxSetup was not found: not at " + tree.program("MorluxSetup") +
                         ", nor on PATH.";
    EXPECT_TRUE(traytest::waitFor([&] { return logsOf(world.root.path()).contains(said); }, testsupport::kEventLimitMs))
        << logsOf(world.root.path()).toStdString();
    world.stop();
}

// The setup, closed, starts the staged tray; the tray's menu, picked through
// its icon as a desktop's tray host does, starts the staged setup and options.
TEST_F(InstalledTree, TheSetupStartsTheStagedTrayAndItsMenuStartsTheStagedSettingsAndOptions)
{
    if (!missingDesktopProgram().isEmpty())
        GTEST_SKIP() << missingDesktopProgram().toStdString() << " is not installed (scripts/install-deps.sh installs it)";
    traytest::TrayMachine machine;
    ::chmod(machine.root.path().toLocal8Bit().constData(), 0755);
    Desktop desktop;
    ASSERT_TRUE(desktop.start()) << "no X display or session bus";
    const QProcessEnvironment env = desktop.environment(machine.root.path());

    const std::unique_ptr<QProcess> setup = StagedTree::start(tree.program("MorluxSetup"), {}, env);
    const QString dialog = desktop.window("Morlux Tarvik Settings");
    ASSERT_FALSE(dialog.isEmpty()) << "the setup showed no window";
    desktop.type(dialog, {"Escape"});
    EXPECT_TRUE(setup->waitForFinished(testsupport::kEventLimitMs));
    ASSERT_TRUE(desktop.host().waitForItem()) << "no tray icon registered";
    EXPECT_FALSE(testsupport::runningPrograms(tree.program("MorluxTray")).isEmpty()) << "the tray is not the staged one";

    const QString item = desktop.host().items().first();
    const struct {
        const char* caption;
        const char* program;
    } launches[] = {{"Tarvik Settings", "MorluxSetup"}, {"Folders and Options", "MorluxOptions"}};
    for (const auto& launch : launches) {
        desktop.host().click(item, launch.caption);
        EXPECT_TRUE(testsupport::startedAndEnded(tree.program(launch.program)))
            << launch.caption << " started no " << launch.program;
    }

    // A program missing from the tree is told, with where it was looked for.
    MissingProgram away(tree.program("MorluxOptions"));
    ASSERT_TRUE(away.moved());
    desktop.host().click(item, "Folders and Options");
    EXPECT_FALSE(desktop.window("Tarvik Online Backup", testsupport::kEventLimitMs).isEmpty()) << "no box told the failure";
    const QString said = "Launch failed: MorluxOptions was not found: not at " + tree.program("MorluxOptions") +
                         ", nor on PATH.";
    EXPECT_TRUE(traytest::waitFor([&] { return logsOf(machine.root.path()).contains(said); }, testsupport::kEventLimitMs))
        << logsOf(machine.root.path()).toStdString();
}
