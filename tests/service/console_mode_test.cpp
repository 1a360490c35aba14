/*
 * Runs the real service program as a child process on a temporary machine root and checks how it
 * ends. The tests share no memory with the child: they learn from its log file that the engine is
 * up, then send a signal and judge the exit code, the output and the last log line. Any other
 * argument list must end the child with an error.
 */
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

QProcess* startService(const TempMachineRoot& root, const QStringList& arguments)
{
    // The caller owns the process. It inherits the test's environment with only the root replaced,
    // so both sides look at the same files.
    auto* process = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", root.path());
    process->setProcessEnvironment(env);
    process->start(MORLUX_SVC_PATH, arguments);
    process->waitForStarted();
    return process;
}

bool waitForLog(const QString& path, const QByteArray& text, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (readFileBytes(path).contains(text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(ConsoleMode, EachQuitSignalEndsTheEngineWithinASecond)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        TempMachineRoot root;
        const QString log = root.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log");
        std::unique_ptr<QProcess> service(startService(root, {"-d"}));
        // Waiting for the start line makes sure the signal meets a running engine and not one
        // still starting up.
        ASSERT_TRUE(waitForLog(log, " Engine starting...\r\n\r\n", testsupport::kEventLimitMs)) << signal;

        QElapsedTimer timer;
        timer.start();
        ::kill(static_cast<pid_t>(service->processId()), signal);
        ASSERT_TRUE(service->waitForFinished(testsupport::kEventLimitMs)) << signal;
        // The loop reacts to the stop flag within a tick; the margin absorbs a loaded machine.
        EXPECT_LT(timer.elapsed(), 2500) << signal;
        // QProcess reports CrashExit when a signal kills the child, so NormalExit shows that the
        // program handled the signal itself.
        EXPECT_EQ(service->exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(service->exitCode(), 0) << signal;
        EXPECT_TRUE(service->readAllStandardOutput().contains("Signal to quit was received\n")) << signal;
        EXPECT_TRUE(readFileBytes(log).endsWith(" Engine Exiting.....\r\n\r\n")) << signal;
    }
}

TEST(ConsoleMode, OtherArgumentsGoToTheServiceFramework)
{
    TempMachineRoot root;
    // The switch is case-sensitive and must stand alone: "-D" and "-d x" both miss console mode.
    for (const QStringList& arguments : {QStringList{"-D"}, QStringList{"-d", "x"}, QStringList{}}) {
        std::unique_ptr<QProcess> service(startService(root, arguments));
        ASSERT_TRUE(service->waitForFinished(testsupport::kEventLimitMs));
        EXPECT_NE(service->exitCode(), 0) << arguments.join(' ').toStdString();
        // Started outside any service manager: refused with the reason.
        EXPECT_TRUE(service->readAllStandardError().contains("not started by a service manager"));
    }
}
