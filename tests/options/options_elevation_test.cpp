// MorluxOptions and MorluxSetup started by a user other than root run
// themselves again through pkexec; without pkexec they say so instead of
// failing silently. The setup runs under its own polkit action when it is
// installed for the program's path.

#include "setup/RootElevation.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/tray/DesktopSession.h"

#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using traytest::waitFor;

namespace {

QString builtProgram(const QString& relative)
{
    const QString build = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    return (build.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : build) + '/' + relative;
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
    EXPECT_TRUE(rootelevation::failureText(127, "MorluxSetup",
                                           "Error executing command as another user: No authentication agent found.")
                    .contains("there is no polkit authentication agent in this session"));
    EXPECT_TRUE(rootelevation::failureText(126, "MorluxSetup").startsWith("MorluxSetup was not opened"));
}

TEST(OptionsElevation, OurPolkitActionCoversOnlyTheProgramItNames)
{
    QTemporaryDir dir;
    const QString program = dir.filePath("MorluxSetup");
    writeFileBytes(program, "#!/bin/sh\n");
    const QString action = dir.filePath("org.morlux.tarvik.setup.policy");
    writeFileBytes(action, "<policyconfig><action id=\"org.morlux.tarvik.setup\"><annotate "
                           "key=\"org.freedesktop.policykit.exec.path\">" +
                               program.toUtf8() + "</annotate></action></policyconfig>\n");
    EXPECT_TRUE(rootelevation::actionCovers(action, program));
    EXPECT_FALSE(rootelevation::actionCovers(action, dir.filePath("MorluxOptions")));
    EXPECT_FALSE(rootelevation::actionCovers(dir.filePath("missing.policy"), program));
    EXPECT_FALSE(rootelevation::actionCovers(QString(), program));
}

// Both programs that run as root (the options and the setup) say why they
// cannot when pkexec is missing.
TEST(OptionsElevation, AUserWithoutPkexecIsToldWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the program as the user nobody";
    for (const char* relative : {"options/MorluxOptions", "setup/MorluxSetup"}) {
        const QString program = builtProgram(relative);
        ASSERT_TRUE(QFileInfo(program).isExecutable()) << relative;
        QTemporaryDir emptyPath;
        QTemporaryDir runtime;
        ::chown(runtime.path().toLocal8Bit().constData(), kNobodyId, kNobodyId);
        ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
        QProcess process;
        QProcessEnvironment env;
        env.insert("PATH", emptyPath.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", "/nonexistent");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        process.setProcessEnvironment(env);
        process.setChildProcessModifier([] {
            ::setgroups(0, nullptr);
            if (::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0)
                ::_exit(99);
        });
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted(10000));
        QByteArray errors;
        const bool told = waitFor(
            [&] {
                errors += process.readAllStandardError();
                return errors.contains("pkexec (polkit) is not installed");
            },
            15000);
        process.kill();
        process.waitForFinished(5000);
        EXPECT_TRUE(told) << relative << ": " << errors.toStdString();
        EXPECT_TRUE(errors.contains(QFileInfo(program).fileName().toLocal8Bit())) << relative;
    }
}
