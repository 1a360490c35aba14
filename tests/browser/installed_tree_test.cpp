// The product as `cmake --install` stages it (DESTDIR, prefix /usr), run from
// that tree only: every program runs in a mount namespace of its own in which
// a tmpfs covers the build folder, so nothing of the build tree can be found.
// The menu entries that start another program must start the staged one.

#include "context_menu/FileManagerEntries.h"
#include "platform/SystemdUnit.h"
#include "platform/shellkit/ContextMenuRegistration.h"
#include "platform/shellkit/Registration.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/support/RunningPrograms.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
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

private:
    QTemporaryDir dest_{QDir::tempPath() + "/morlux-staged-XXXXXX"};
};

}  // namespace

TEST(InstalledTree, EveryProgramFindsTheOthersAndTheBrowserRestoresFromTheStagedTreeAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace that hides the build folder needs root";
    for (const char* program : {"unshare", "cmake"})
        if (QStandardPaths::findExecutable(program).isEmpty())
            GTEST_SKIP() << program << " is not installed";
    StagedTree tree;
    QString said;
    ASSERT_TRUE(tree.install(&said)) << said.toStdString();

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
    ASSERT_TRUE(QFile::rename(options, options + ".away"));
    const ProgramRun missing =
        StagedTree::run(tree.program("MorluxCtxMenuHost"), {"--print", "run", "Tarvik Folders and Options", "--root"}, env);
    QFile::rename(options + ".away", options);
    EXPECT_TRUE(missing.output.contains("\"Tarvik Folders and Options\" could not be opened.\nMorluxOptions was not "
                                        "found: not at " + options + ", nor on PATH."))
        << missing.output.toStdString();
    world.stop();
}
