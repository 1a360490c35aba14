// MorluxOptions started by a user other than root runs itself again through
// pkexec; without pkexec it says so instead of failing silently.

#include "setup/RootElevation.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/tray/DesktopSession.h"

#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

using traytest::waitFor;

namespace {

QString optionsProgram()
{
    const QString build = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    return (build.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : build) + "/options/MorluxOptions";
}

}  // namespace

TEST(OptionsElevation, PkexecGetsOnlyTheDisplayAndTheMachineRoot)
{
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":7");
    qputenv("MORLUX_ROOT", "/srv/root");
    qputenv("QT_PLUGIN_PATH", "/home/someone/plugins");
    const QStringList arguments =
        rootelevation::pkexecArguments("/usr/bin/MorluxOptions", rootelevation::passedEnvironment());
    EXPECT_EQ(arguments, (QStringList{"/usr/bin/env", "DISPLAY=:7", "MORLUX_ROOT=/srv/root", "/usr/bin/MorluxOptions"}));
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("MORLUX_ROOT");
    if (display.isEmpty())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", display);
    EXPECT_TRUE(rootelevation::failureText(0, "MorluxOptions").isEmpty());
    EXPECT_FALSE(rootelevation::failureText(127, "MorluxOptions").isEmpty());
}

TEST(OptionsElevation, AUserWithoutPkexecIsToldWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the program as the user nobody";
    ASSERT_TRUE(QFileInfo(optionsProgram()).isExecutable());
    QTemporaryDir emptyPath;
    QProcess options;
    QProcessEnvironment env;
    env.insert("PATH", emptyPath.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", "/nonexistent");
    options.setProcessEnvironment(env);
    options.setChildProcessModifier([] {
        ::setgroups(0, nullptr);
        if (::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0)
            ::_exit(99);
    });
    options.start(optionsProgram(), {});
    ASSERT_TRUE(options.waitForStarted(10000));
    QByteArray errors;
    const bool told = waitFor(
        [&] {
            errors += options.readAllStandardError();
            return errors.contains("pkexec (polkit) is not installed");
        },
        15000);
    options.kill();
    options.waitForFinished(5000);
    EXPECT_TRUE(told) << errors.toStdString();
}
