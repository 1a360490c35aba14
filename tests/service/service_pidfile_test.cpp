#include "foundation/state/EngineState.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <QStandardPaths>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace enginetest;
using namespace servicetest;

namespace {

const QString kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Tarvik";

pid_t runningPid(const QString& pidFile)
{
    const platform::PidFileState state = platform::inspectPidFile(pidFile.toStdString());
    return state.kind == platform::PidFileState::Running ? state.pid : 0;
}

// The number of a process that has ended.
pid_t goneProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

QStringList runLevelLinks(const TempMachineRoot& root)
{
    QStringList links;
    for (const QString level : {"0", "1", "2", "3", "4", "5", "6"})
        for (const QFileInfo& entry : QDir(root.path("/etc/rc" + level + ".d")).entryInfoList(QDir::System | QDir::Files))
            links << entry.fileName();
    return links;
}

class PidFileService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(eventLog_.bound());
        writeSetting("SERVICE_MANAGER", "pidfile");
        writeSetting("EVENT_LOG_SOCKET", eventLog_.path());
    }

    TempMachineRoot root_;
    DatagramListener eventLog_;
    const QString pidFile_ = root_.path("/run/tarvik.pid");
    ServiceProcessGuard guard_{pidFile_};
};

}  // namespace

// The whole life of the service without systemd: installed as an init script,
// started detached with its pid file, backing up a folder, paused and
// continued through its command socket, stopped in time, and removed with the
// backed-up data left alone.
TEST_F(PidFileService, InstallStartBackUpPauseContinueStopAndUninstall)
{
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString folder = volume.mountPoint() + "/data";
    const QString store = storeDir.path() + "/store";
    const QMap<QString, QByteArray> files{{folder + "/a.txt", "first file"},
                                          {folder + "/sub/b.txt", QByteArray("second file ").repeated(500)}};
    for (auto it = files.begin(); it != files.end(); ++it)
        writeFileBytes(it.key(), it.value());
    QString error;
    ASSERT_TRUE(setUpLocalBackup(store, folder, &error)) << error.toStdString();

    const SvcRun install = runSvc(root_, {"-install"});
    ASSERT_EQ(install.exitCode, 0) << install.err.toStdString();
    const QString script = root_.path("/etc/init.d/tarvik");
    EXPECT_TRUE(QFileInfo(script).isExecutable());
    EXPECT_TRUE(readFileBytes(script).contains("start-stop-daemon --start"));
    EXPECT_TRUE(readFileBytes(script).contains(("PIDFILE='" + pidFile_ + "'").toUtf8()));
    EXPECT_EQ(runLevelLinks(root_).size(), 7);
    EXPECT_TRUE(eventLog_.waitFor("TARVIK_EVENT_ID=0x40000002", testsupport::kEventLimitMs));
    EXPECT_TRUE(eventLog_.received().last().startsWith("<30>"));  // daemon facility, information

    SvcRun status = runSvc(root_, {"-status"});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_EQ(status.out, "Morlux Tarvik Service is stopped\n");

    const SvcRun start = runSvc(root_, {"-start"});
    ASSERT_EQ(start.exitCode, 0) << start.err.toStdString();
    const pid_t pid = runningPid(pidFile_);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readFileBytes(pidFile_), QByteArray::number(pid) + "\n");
    status = runSvc(root_, {"-status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out, "Morlux Tarvik Service is running\n");
    EXPECT_TRUE(eventLog_.waitFor("TARVIK_EVENT_ID=0x40000001", testsupport::kEventLimitMs));

    // The service backs the folder up: each file's latest version restores.
    const bool backedUp = waitUntil(
        [&] {
            const QMap<QString, QString> latest = latestByPath();
            for (auto it = files.begin(); it != files.end(); ++it) {
                if (!latest.contains(it.key()))
                    return false;
                const auto content = restoredContent(store, latest.value(it.key()));
                if (!content || *content != it.value())
                    return false;
            }
            return true;
        },
        60000);
    EXPECT_TRUE(backedUp);

    // A second start finds it running and starts nothing; a second service
    // process is refused by the pid file.
    EXPECT_EQ(runSvc(root_, {"-start"}).exitCode, 0);
    const SvcRun second = runSvc(root_, {}, {"MORLUX_SERVICE_MANAGER=pidfile"});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_TRUE(second.err.contains("Failed to start the service, Error:1056")) << second.err.toStdString();
    EXPECT_EQ(runningPid(pidFile_), pid);

    // Pause and continue reach the engine through its command socket.
    EXPECT_EQ(runSvc(root_, {"-pause"}).exitCode, 0);
    EXPECT_EQ(runSvc(root_, {"-status"}).out, "Morlux Tarvik Service is paused\n");
    EXPECT_TRUE(readPause());
    EXPECT_EQ(runSvc(root_, {"-pause"}).exitCode, 0);  // already paused
    EXPECT_EQ(runSvc(root_, {"-continue"}).exitCode, 0);
    EXPECT_EQ(runSvc(root_, {"-status"}).out, "Morlux Tarvik Service is running\n");
    EXPECT_EQ(runSvc(root_, {"-continue"}).exitCode, 0);  // running: nothing to do
    const QByteArray log = readFileBytes(root_.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log"));
    EXPECT_TRUE(log.contains("Pause command received"));
    EXPECT_TRUE(log.contains("Resume command received"));

    QElapsedTimer timer;
    timer.start();
    const SvcRun stop = runSvc(root_, {"-stop", "-T:10000"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err.toStdString();
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_FALSE(QFile::exists(pidFile_));
    EXPECT_EQ(runSvc(root_, {"-status"}).exitCode, 3);
    EXPECT_TRUE(eventLog_.waitFor("TARVIK_EVENT_ID=0x40000003", testsupport::kEventLimitMs));
    EXPECT_TRUE(readFileBytes(root_.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log")).endsWith(" Engine Exiting.....\r\n\r\n"));

    // A stopped service cannot be paused: the manager's refusal is printed.
    const SvcRun pause = runSvc(root_, {"-pause"});
    EXPECT_NE(pause.exitCode, 0);
    EXPECT_TRUE(pause.err.contains("Failed to pause the service, Error:1062")) << pause.err.toStdString();

    // Started again, removed while it runs, with the default version limit:
    // it is stopped first; registration goes, data stays.
    ASSERT_EQ(runSvc(root_, {"-start"}).exitCode, 0);
    ASSERT_GT(runningPid(pidFile_), 0);
    const SvcRun remove = runSvc(root_, {"-remove"});
    EXPECT_EQ(remove.exitCode, 0) << remove.err.toStdString();
    EXPECT_EQ(runningPid(pidFile_), 0);
    EXPECT_FALSE(QFile::exists(pidFile_));
    EXPECT_FALSE(QFile::exists(script));
    EXPECT_TRUE(runLevelLinks(root_).isEmpty());
    EXPECT_FALSE(keyExists(kServiceKey));
    EXPECT_TRUE(QFile::exists(catalogDbPath()));
    EXPECT_TRUE(QFile::exists(optionsDbPath()));
    EXPECT_TRUE(keyExists(QString::fromLatin1(settings::kSettingsKey)));
    EXPECT_TRUE(QFile::exists(root_.path("/etc/xdg/autostart/morlux-tarvik-tray.desktop")));
    EXPECT_TRUE(restoredContent(store, latestByPath().value(folder + "/a.txt")).has_value());
}

// A pid file whose process is gone never counts as a running service: the
// status cleans it away and a start replaces it.
TEST_F(PidFileService, StalePidFileIsCleaned)
{
    ASSERT_EQ(runSvc(root_, {"-install"}).exitCode, 0);
    writeFileBytes(pidFile_, QByteArray::number(goneProcess()) + "\n");
    EXPECT_EQ(runSvc(root_, {"-status"}).exitCode, 3);
    EXPECT_FALSE(QFile::exists(pidFile_));

    const pid_t stale = goneProcess();
    writeFileBytes(pidFile_, QByteArray::number(stale) + "\n");
    const SvcRun start = runSvc(root_, {"-start"});
    ASSERT_EQ(start.exitCode, 0) << start.err.toStdString();
    const pid_t pid = runningPid(pidFile_);
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, stale);
    EXPECT_EQ(readFileBytes(pidFile_), QByteArray::number(pid) + "\n");
    EXPECT_EQ(runSvc(root_, {"-stop"}).exitCode, 0);
    EXPECT_EQ(runSvc(root_, {"-remove"}).exitCode, 0);
}

// The init script works with start-stop-daemon itself, as at boot.
TEST_F(PidFileService, InitScriptStartsReportsAndStopsTheService)
{
    if (QStandardPaths::findExecutable("start-stop-daemon").isEmpty())
        GTEST_SKIP() << "needs start-stop-daemon (Debian package dpkg)";
    ASSERT_EQ(runSvc(root_, {"-install"}).exitCode, 0);
    const QString script = root_.path("/etc/init.d/tarvik");
    QString output;
    EXPECT_FALSE(runCommand("sh", {script, "status"}, &output));
    EXPECT_TRUE(output.contains("tarvik is not running")) << output.toStdString();
    EXPECT_TRUE(runCommand("sh", {script, "start"}, &output)) << output.toStdString();
    EXPECT_GT(runningPid(pidFile_), 0);
    EXPECT_EQ(runSvc(root_, {"-status"}).exitCode, 0);
    EXPECT_TRUE(runCommand("sh", {script, "status"}, &output)) << output.toStdString();
    EXPECT_TRUE(runCommand("sh", {script, "stop"}, &output)) << output.toStdString();
    EXPECT_EQ(runningPid(pidFile_), 0);
    EXPECT_EQ(runSvc(root_, {"-remove"}).exitCode, 0);
}

// Installing over a running service stops it once, with a real time-out, and
// then installs; removing it in clean-up mode (a version limit of 0) stops it
// and waits for its end before the local data goes, so nothing comes back.
TEST_F(PidFileService, ReinstallStopsTheServiceAndCleanUpWaitsForItsEnd)
{
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 32);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    QDir().mkpath(volume.mountPoint() + "/data");
    QString error;
    ASSERT_TRUE(setUpLocalBackup(storeDir.path() + "/store", volume.mountPoint() + "/data", &error))
        << error.toStdString();
    ASSERT_EQ(runSvc(root_, {"-install"}).exitCode, 0);
    ASSERT_EQ(runSvc(root_, {"-start"}).exitCode, 0);
    const pid_t first = runningPid(pidFile_);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitUntil([] { return QFile::exists(catalogDbPath()); }, testsupport::kEventLimitMs));

    QElapsedTimer timer;
    timer.start();
    const SvcRun reinstall = runSvc(root_, {"-install"});
    EXPECT_EQ(reinstall.exitCode, 0) << reinstall.err.toStdString();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(runningPid(pidFile_), 0);
    EXPECT_TRUE(keyExists(kServiceKey));
    EXPECT_TRUE(QFile::exists(catalogDbPath()));  // not in clean-up mode: kept

    ASSERT_EQ(runSvc(root_, {"-start"}).exitCode, 0);
    ASSERT_GT(runningPid(pidFile_), 0);
    const QString catalog = catalogDbPath();
    const QString options = optionsDbPath();
    const QString pending = pendingDbPath();
    writeDwordSetting("MAX_VERSIONS", 0);

    // A service that does not end within the time-out is neither removed
    // nor robbed of its data.
    const pid_t second = runningPid(pidFile_);
    ::kill(second, SIGSTOP);
    const SvcRun late = runSvc(root_, {"-remove", "-T:500"});
    ::kill(second, SIGCONT);
    EXPECT_NE(late.exitCode, 0);
    EXPECT_TRUE(late.err.contains("CNTService::Uninstall, Failed call to WaitForStop, Error:1460")) << late.err.toStdString();
    EXPECT_TRUE(keyExists(kServiceKey));
    EXPECT_TRUE(QFile::exists(catalog));
    EXPECT_TRUE(QFile::exists(options));
    EXPECT_TRUE(keyExists(QString::fromLatin1(settings::kSettingsKey)));
    // The stop it was sent still ends it.
    EXPECT_TRUE(waitUntil([&] { return runningPid(pidFile_) == 0; }, testsupport::kEventLimitMs));

    const SvcRun remove = runSvc(root_, {"-remove", "-T:10000"});
    EXPECT_EQ(remove.exitCode, 0) << remove.err.toStdString();
    EXPECT_EQ(runningPid(pidFile_), 0);
    EXPECT_FALSE(keyExists(kServiceKey));
    EXPECT_FALSE(keyExists(QString::fromLatin1(settings::kSettingsKey)));
    EXPECT_TRUE(keyExists(QString::fromLatin1(settings::kStoreIdKey)));
    EXPECT_TRUE(QFile::exists(root_.path("/etc/xdg/autostart/morlux-tarvik-tray.desktop")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const QString& path : {catalog, options, pending, statsFilePath()})
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
}
