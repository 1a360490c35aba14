// The context-menu host as file managers run it: a separate process that
// loads libMorluxCtxMenuExt.so through its registration, lists the menu of
// folders or of the restore browser's root, and runs the chosen entry, here
// beside the running service.

#include "context_menu/FileManagerEntries.h"
#include "shellkit/ContextMenuRegistration.h"
#include "tests/context_menu/CtxMenuTestSupport.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/RunningPrograms.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/RunningService.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace platform;

namespace {

// The defaults stand for a run with no result: -1 is no exit status a program can return on Linux,
// where they go from 0 to 255.
struct ProgramRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

// The environment variable wins, so the tests can run from outside the build tree. Otherwise the
// build folder is taken as the parent of the folder holding the test program, and the path keeps
// its "/.." until a caller resolves it.
QString buildDir()
{
    const QString binaryDir = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    return binaryDir.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : binaryDir;
}

QString hostPath() { return buildDir() + "/context_menu/MorluxCtxMenuHost"; }

// An empty env means the test's own environment, not a bare one. A caller that wants one more
// variable therefore starts from systemEnvironment() and inserts it, or the program would see that
// variable alone.
ProgramRun run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env = {})
{
    QProcess process;
    process.setProcessEnvironment(env.isEmpty() ? QProcessEnvironment::systemEnvironment() : env);
    process.start(program, arguments);
    process.waitForFinished(60000);
    // A program killed by a signal gives -1, so a crash is not mistaken for the exit code 1 that
    // some tests expect of a refusal.
    return ProgramRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
               QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

ProgramRun runHost(const QStringList& arguments, const QProcessEnvironment& env = {})
{
    return run(hostPath(), arguments, env);
}

// Polls the service's databases a few times a second, not in a tight loop.
bool waitPaced(const std::function<bool()>& condition, int timeoutMs)
{
    // The pause comes before each check, the first one too, so even a condition that already holds
    // takes 200 ms. The conditions used here open a new database connection at each call, which
    // the pause keeps to about five a second.
    return testsupport::waitUntil(
        [&] {
            QThread::msleep(200);
            return condition();
        },
        timeoutMs);
}

// The label serves twice: as the text looked for in a listing and as the argument that tells "run"
// which entry to choose. Both uses need the exact text.
const QString kAdd = QStringLiteral("Add to Tarvik Protection");

}  // namespace

// With no handler registered, the host says which command registers one.
TEST(ContextMenuHost, NothingRegisteredNamesTheCommandThatRegistersTheMenu)
{
    TempMachineRoot root;
    QTemporaryDir folder;
    // The folder exists, so the exit code 1 comes from the missing handler and not from a bad
    // path.
    const ProgramRun listed = runHost({"list", folder.path()});
    EXPECT_EQ(listed.exitCode, 1) << listed.errors.toStdString();
    EXPECT_TRUE(listed.errors.contains("no context-menu handler is registered here\n")) << listed.errors.toStdString();
    EXPECT_TRUE(listed.errors.contains("as root: MorluxCtxMenuHost register")) << listed.errors.toStdString();
}

TEST(ContextMenuHost, RegistrationInstallsTheFileManagerEntriesAndUnregistrationRemovesThem)
{
    TempMachineRoot root;
    ASSERT_EQ(runHost({"register"}).exitCode, 0);

    // The host wrote the registration in its own process and the test reads it back in this one,
    // so the check covers what was really stored. Exactly one handler is expected.
    const std::vector<RegisteredHandler> handlers = contextMenuHandlers(QString::fromLatin1(kDirectoryTarget));
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_EQ(handlers[0].name, "CMorluxCtxMenuExt");
    EXPECT_EQ(handlers[0].clsid.text(), "{C71D0E42-8B5F-4A63-B1D9-6E24F0A8C357}");
    // Both sides are resolved before they are compared, because buildDir() may hold "/.." and the
    // same file would then have two spellings.
    EXPECT_EQ(QFileInfo(handlers[0].modulePath).canonicalFilePath(),
              QFileInfo(buildDir() + "/context_menu/libMorluxCtxMenuExt.so").canonicalFilePath());

    const QString host = QFileInfo(hostPath()).canonicalFilePath();
    for (const QString& path : fileManagerEntryPaths()) {
        const QString content = QString::fromUtf8(readFileBytes(path));
        EXPECT_TRUE(content.contains(host) && content.contains(QLatin1String("Tarvik"))) << path.toStdString();
        // Only the read bit for others is compared. Registering is done as root, while file
        // managers run as ordinary users who must be able to read these files.
        EXPECT_EQ(QFile::permissions(path) & QFileDevice::ReadOther, QFileDevice::ReadOther) << path.toStdString();
    }
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    // The order of fileManagerEntryPaths() matters here: the first path is the desktop file, the
    // last one the Nautilus extension in Python.
    const QString desktopFile = fileManagerEntryPaths().front();
    if (!validator.isEmpty()) {
        const ProgramRun validated = run(validator, {desktopFile});
        EXPECT_EQ(validated.exitCode, 0) << validated.output.toStdString() << validated.errors.toStdString();
    }
    const QString python = QStandardPaths::findExecutable("python3");
    if (!python.isEmpty()) {
        // ast.parse checks the syntax without running the file, so the extension's imports need
        // not be installed for this step.
        const ProgramRun compiled = run(python, {"-c", "import ast,sys; ast.parse(open(sys.argv[1]).read())",
                                          fileManagerEntryPaths().back()});
        EXPECT_EQ(compiled.exitCode, 0) << compiled.errors.toStdString();
    }

    ASSERT_EQ(runHost({"unregister"}).exitCode, 0);
    EXPECT_TRUE(contextMenuHandlers(QString::fromLatin1(kDirectoryTarget)).empty());
    for (const QString& path : fileManagerEntryPaths())
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
    // The skip stands last because it leaves the test at once: placed earlier, it would also drop
    // the checks of the Python file and of unregistration.
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is missing (desktop-file-utils): the desktop file was not validated";
}

// Nautilus's extension, run by Python against stand-ins of Nautilus's own
// classes, shows what the host lists for the selection.
TEST(ContextMenuHost, TheNautilusExtensionShowsTheExtensionsMenu)
{
    const QString python = QStandardPaths::findExecutable("python3");
    if (python.isEmpty())
        GTEST_SKIP() << "python3 is missing: the Nautilus extension was not run";
    ctxtest::CtxMachine machine;
    SKIP_UNLESS_VOLUME(machine.volume);
    ASSERT_EQ(runHost({"register"}).exitCode, 0);
    QTemporaryDir stand;
    // An empty __init__.py makes gi a package, so that gi.repository can be imported from this
    // folder.
    writeFileBytes(stand.path() + "/gi/__init__.py", {});
    // MenuItem keeps its keyword arguments, so the script can read the label and the sensitive
    // flag back. connect does nothing, as no entry is chosen in this test.
    writeFileBytes(stand.path() + "/gi/repository.py",
                   "class GObject:\n"
                   "    class GObject: pass\n"
                   "class Nautilus:\n"
                   "    class MenuProvider: pass\n"
                   "    class MenuItem:\n"
                   "        def __init__(self, **kw): self.kw = kw\n"
                   "        def connect(self, *a): pass\n");
    // With -c, sys.argv[0] is "-c" itself, so argv[1] is the extension and the folders start at
    // argv[2]. F is its own location, which lets get_location().get_path() return the folder's
    // path. Each item is printed as "+" when enabled or "x" when greyed out, followed by its
    // label.
    const QString script = QStringLiteral(
        "import sys, importlib.util\n"
        "spec = importlib.util.spec_from_file_location('ext', sys.argv[1])\n"
        "ext = importlib.util.module_from_spec(spec); spec.loader.exec_module(ext)\n"
        "class F:\n"
        "    def __init__(self, p): self.p = p\n"
        "    def is_directory(self): return True\n"
        "    def get_location(self): return self\n"
        "    def get_path(self): return self.p\n"
        "for item in ext.TarvikMenu().get_file_items([F(p) for p in sys.argv[2:]]):\n"
        "    print(('+' if item.kw['sensitive'] else 'x') + item.kw['label'])\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", stand.path());
    const QString extension = fileManagerEntryPaths().back();
    const QString one = machine.folder("one");
    const ProgramRun single = run(python, {"-c", script, extension, one}, env);
    EXPECT_EQ(single.output, "+Add to Tarvik Protection\n+Tarvik Folders and Options\n") << single.errors.toStdString();
    // Two folders grey out the add entry but keep it on the menu, while the options entry stays
    // enabled.
    const ProgramRun two = run(python, {"-c", script, extension, one, machine.folder("two")}, env);
    EXPECT_EQ(two.output, "xAdd to Tarvik Protection\n+Tarvik Folders and Options\n") << two.errors.toStdString();
    // For this folder the menu has no entries at all, not even greyed ones, so nothing is printed.
    const ProgramRun refused = run(python, {"-c", script, extension, "/dev/shm"}, env);
    EXPECT_EQ(refused.output, "") << refused.errors.toStdString();
}

TEST(ContextMenuHost, ExecArgumentsAreQuotedAndEscaped)
{
    // A space calls for double quotes around the argument. Inside them a quote or dollar sign gets
    // a backslash, which is doubled again because the desktop file's string values have escapes of
    // their own: $dir ends up as two backslashes and $dir. A percent sign is doubled, since a
    // single one begins a field code, and needs no quotes.
    const struct {
        QString argument;
        QString field;
    } cases[] = {
        {"/opt/morlux/MorluxCtxMenuHost", "/opt/morlux/MorluxCtxMenuHost"},
        {"Add to Tarvik Protection", "\"Add to Tarvik Protection\""},
        {"/opt/my \"odd\" $dir/host", "\"/opt/my \\\\\"odd\\\\\" \\\\$dir/host\""},
        {"/opt/100%/host", "/opt/100%%/host"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopExecArgument(c.argument), c.field) << c.argument.toStdString();
}

TEST(ContextMenuHost, TheBrowserRootOffersOptionsSetupAndAbout)
{
    TempMachineRoot root;
    // Both hosts register first: the root belongs to the restore browser, and its menu comes from
    // the context-menu handler.
    ASSERT_EQ(run(buildDir() + "/restore_browser/MorluxNSEHost", {"register"}).exitCode, 0);
    ASSERT_EQ(runHost({"register"}).exitCode, 0);

    const ProgramRun listed = runHost({"list", "--root"});
    ASSERT_EQ(listed.exitCode, 0) << listed.errors.toStdString();
    // Each entry is a line of state, label and help text parted by tabs, and a separator is a lone
    // "-". The order and the separators are compared too, so a moved entry fails the test.
    EXPECT_EQ(listed.output.split('\n', Qt::SkipEmptyParts),
              (QStringList{"-", "-", "enabled\tTarvik Folders and Options\tSetup the user options",
                           "enabled\tTarvik Settings\tYour Tarvik account setiings", "-",
                           "enabled\tAbout Tarvik\tAbout Tarvik."}));

    // With --print the dialog arrives as a line of output, its kind, title and text parted by
    // tabs, which the test can read.
    const ProgramRun about = runHost({"--print", "run", "About Tarvik", "--root"});
    ASSERT_EQ(about.exitCode, 0) << about.errors.toStdString();
    EXPECT_TRUE(about.output.startsWith("dialog\tAbout Tarvik\t")) << about.output.toStdString();
    EXPECT_TRUE(about.output.contains("Tarvik Online Backup")) << about.output.toStdString();

    // The build tree's own programs are started, each from its build folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Qt's offscreen platform lets the programs start on a machine without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // A runtime folder of this test's own: the programs keep one instance a
    // user there, and one that another test runs meanwhile would end these.
    QTemporaryDir runtime;
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    EXPECT_EQ(runHost({"run", "Tarvik Settings", "--root"}, env).exitCode, 0);
    EXPECT_TRUE(testsupport::startedAndEnded(QFileInfo(MORLUX_SETUP_PATH).canonicalFilePath(), root.path()));
    EXPECT_EQ(runHost({"run", "Tarvik Folders and Options", "--root"}, env).exitCode, 0);
    EXPECT_TRUE(testsupport::startedAndEnded(QFileInfo(MORLUX_OPTIONS_PATH).canonicalFilePath(), root.path()));

    // Folder entries are not on the root's menu.
    EXPECT_EQ(runHost({"run", kAdd, "--root"}).exitCode, 1);
}

TEST(ContextMenuHost, AFolderProtectedFromTheMenuIsBackedUpByTheRunningService)
{
    TempMachineRoot root;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString top = volume.mountPoint() + "/top";
    // The two folders are siblings below one parent, so that adding the parent later has two rows
    // to replace.
    const QString first = top + "/first";
    const QString second = top + "/second";
    writeFileBytes(first + "/a.txt", "first folder");
    writeFileBytes(second + "/b.txt", "second folder");
    QString error;
    // Only the first folder is protected here. The second must stay out until the menu adds it, or
    // its backup would prove nothing.
    ASSERT_TRUE(setUpLocalBackup(storeDir.path() + "/store", first, &error)) << error.toStdString();
    ASSERT_EQ(runHost({"register"}).exitCode, 0);

    RunningService service(MORLUX_SVC_PATH, root.path());
    ASSERT_TRUE(service.started());
    // The first folder's file shows that the service is already storing. If the second folder's
    // file then fails to come, the cause lies in adding the folder and not in a service that never
    // worked.
    ASSERT_TRUE(waitPaced([&] { return enginetest::latestByPath().contains(first + "/a.txt"); }, 60000))
        << "the service stored nothing from the first folder";

    const ProgramRun listed = runHost({"list", second});
    EXPECT_TRUE(listed.output.contains("enabled\t" + kAdd + "\t")) << listed.output.toStdString();
    const ProgramRun added = runHost({"--print", "run", kAdd, second});
    ASSERT_EQ(added.exitCode, 0) << added.errors.toStdString();
    EXPECT_EQ(added.output, "dialog\tTarvik\tFolder\" " + second + "\" is added to Tarvik protection.\n");
    // The service is not restarted, so it has to notice the new folder while it runs.
    EXPECT_TRUE(waitPaced([&] { return enginetest::latestByPath().contains(second + "/b.txt"); }, 60000))
        << "the folder added from the menu was not backed up";

    // Their parent replaces both rows, and the service backs up all of it.
    ASSERT_EQ(runHost({"--print", "run", kAdd, top}).exitCode, 0);
    // The one row left names the parent by its path within the volume, without the mount point.
    EXPECT_EQ(ctxtest::CtxMachine::folderRows(), QStringList{"/top y n"});
    // The two files test different things: third was under neither of the old rows, while
    // later.txt lies in a folder whose own row is gone and which only the parent's row still
    // covers.
    writeFileBytes(top + "/third/c.txt", "beside the two");
    writeFileBytes(first + "/later.txt", "inside a replaced folder");
    EXPECT_TRUE(waitPaced(
        [&] {
            // The map is read once for each check, so both files are looked up in the same result.
            const QMap<QString, QString> stored = enginetest::latestByPath();
            return stored.contains(top + "/third/c.txt") && stored.contains(first + "/later.txt");
        },
        60000))
        << "the parent's files were not backed up";
}
