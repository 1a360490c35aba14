// MorluxTray as users meet it: started with its launch argument on an X
// display with a session bus, its icon registered with a StatusNotifierWatcher
// of the test's own, and its menu driven through the icon's exported menu, as
// a desktop's tray host drives it, against a real running service.

#include "foundation/CommandPipe.h"
#include "foundation/Settings.h"
#include "tests/support/RunningPrograms.h"
#include "tests/tray/DesktopSession.h"
#include "tests/tray/TrayHost.h"
#include "tests/tray/TrayTestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace traytest;

// The desktop's notification service: the tray's balloons arrive here.
class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList received;  // "summary|body"

public slots:
    // The parameter types must match the Notifications interface, as QtDBus finds the slot by its
    // D-Bus signature. Unnamed parameters are accepted and ignored.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
                const QVariantMap&, int)
    {
        received << summary + '|' + body;
        // The count after appending serves as the notification id. It starts at 1, since the
        // interface does not allow 0 as an id.
        return uint(received.size());
    }
    QStringList GetCapabilities() { return {"body"}; }
    void CloseNotification(uint) {}
};

namespace {

// Gives each test a private X display, session bus, tray host and machine root, and starts the
// real programs against them through environment(). The programs run as child processes, so tests
// learn what they did from the bus, the service log, the settings and exit codes.
class TrayProgram : public ::testing::Test {
protected:
    // The bus must run before the host can join it by address. A skip or a failed assertion here
    // keeps the test body from running, while TearDown still runs and finds no processes.
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "dbus-daemon"})
            if (!hasProgram(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(display_.start()) << "Xvfb did not start";
        ASSERT_TRUE(bus_.start()) << "dbus-daemon did not start";
        ASSERT_TRUE(host_.start(bus_.address())) << "the tray host did not join the bus";
        ::chmod(machine_.root.path().toLocal8Bit().constData(), 0755);
        ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
    }

    void TearDown() override
    {
        // Each program is asked to end first and killed only when it does not. The last wait
        // collects a killed process, so none is still using the display, bus or root when those go
        // away.
        for (auto& process : processes_) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(testsupport::kEventLimitMs))
                    process->kill();
                process->waitForFinished(testsupport::kEventLimitMs);
            }
        }
        processes_.clear();
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MORLUX_ROOT", machine_.root.path());
        env.insert("DISPLAY", display_.name());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        // Set explicitly so that a platform inherited from the test's own environment, such as
        // offscreen, does not reach the tray.
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        return env;
    }

    // The returned pointer stays owned by processes_ and is valid until TearDown clears it.
    // Entries keep the order of their start, which tests may index. Growing the vector moves only
    // the owners, not the processes.
    QProcess* start(const QString& program, const QStringList& arguments, const QProcessEnvironment& env)
    {
        processes_.push_back(std::make_unique<QProcess>());
        QProcess* process = processes_.back().get();
        process->setProcessEnvironment(env);
        // Sends the program's error output to the test's own, so its messages appear beside a
        // failure.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, arguments);
        process->waitForStarted();
        return process;
    }

    QProcess* startTray(const QStringList& arguments = {"/5096318"}) { return start(MORLUX_TRAY_PATH, arguments, environment()); }

    // The real service in the console mode, on the same machine root.
    bool startService()
    {
        machine_.stopService();  // the real one takes its place
        start(MORLUX_SVC_PATH, {"-d"}, environment());
        return waitFor([] { return QFile::exists(commandPipePath()); }, testsupport::kEventLimitMs);
    }

    // Reads the whole log anew at each call, so it can be polled inside waitFor.
    QString serviceLog() const
    {
        return QString::fromUtf8(readFileBytes(machine_.root.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log")));
    }

    TrayMachine machine_;
    QTemporaryDir runtime_;
    XDisplay display_;
    SessionBus bus_;
    // Declared after bus_ and so destroyed before it: the host leaves the bus while the daemon
    // still runs.
    TrayHost host_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

}  // namespace

TEST_F(TrayProgram, RunsOnlyWithItsEightCharacterLaunchArgument)
{
    // No argument, 7 characters, 9 characters, a second argument, and the right text with a
    // trailing space, which again makes 9.
    const QList<QStringList> refused = {{}, {"/509631"}, {"/50963180"}, {"/5096318", "x"}, {"/5096318 "}};
    for (const QStringList& arguments : refused) {
        QProcess* tray = startTray(arguments);
        ASSERT_TRUE(tray->waitForFinished(testsupport::kEventLimitMs)) << arguments.join(' ').toStdString();
        EXPECT_EQ(tray->exitCode(), 2) << arguments.join(' ').toStdString();
    }
    // Checked once all refused programs have ended, so none of them can still register an icon.
    EXPECT_TRUE(host_.items().isEmpty()) << "a refused start showed an icon";

    // Only the length counts.
    QProcess* tray = startTray({"abcdefgh"});
    EXPECT_TRUE(host_.waitForItem());
    EXPECT_EQ(tray->state(), QProcess::Running);
}

TEST_F(TrayProgram, MenuCommandsReachTheRunningService)
{
    // The service has to be the first program started, because the end of this test takes the tray
    // from processes_[1].
    ASSERT_TRUE(startService()) << "the service's command socket did not appear";
    startTray();
    ASSERT_TRUE(host_.waitForItem()) << "the icon did not register";
    const QString item = host_.items().first();
    EXPECT_EQ(host_.itemProperty(item, "Status").toString(), "Active");
    // The tooltip is polled, as the icon may register before its text is set.
    EXPECT_TRUE(waitFor([&] { return host_.toolTip(item).startsWith("Tarvik Online Backup\n"); }, testsupport::kEventLimitMs))
        << host_.toolTip(item).toStdString();

    EXPECT_EQ(TrayHost::describe(host_.menu(item)).toStdString(),
              "+Tarvik Settings|+Folders and Options|-|+Pause Data Transfer|xResume Data Transfer|"
              "xFast Transfer Mode|+Slow Transfer Mode|+Tarvik Status|+About Tarvik|+Hide Tray Icon");

    host_.click(item, "Pause Data Transfer");
    // The log line shows that the command arrived; the setting read next shows that it was carried
    // out. Only then is the menu's new state certain.
    ASSERT_TRUE(waitFor([&] { return serviceLog().contains("Pause command received"); }, testsupport::kEventLimitMs)) << "no pause";
    ASSERT_TRUE(waitFor([] { return readPause(); }, testsupport::kEventLimitMs));
    // menu() tells the tray that the menu opens before reading it, which makes the tray take the
    // pause setting again. Pause and Resume have changed places.
    EXPECT_EQ(TrayHost::describe(host_.menu(item)).toStdString(),
              "+Tarvik Settings|+Folders and Options|-|xPause Data Transfer|+Resume Data Transfer|"
              "xFast Transfer Mode|+Slow Transfer Mode|+Tarvik Status|+About Tarvik|+Hide Tray Icon");

    host_.click(item, "Resume Data Transfer");
    ASSERT_TRUE(waitFor([&] { return serviceLog().contains("Resume command received"); }, testsupport::kEventLimitMs)) << "no resume";
    const QString log = serviceLog();
    // Both waits above found their line, so neither index is -1 and the comparison is a true
    // order.
    EXPECT_LT(log.indexOf("Pause command received"), log.indexOf("Resume command received"));
    EXPECT_TRUE(waitFor([] { return !readPause(); }, testsupport::kEventLimitMs));

    // A second start ends at once with 0 and leaves the first one's icon.
    QProcess* second = startTray();
    ASSERT_TRUE(second->waitForFinished(testsupport::kEventLimitMs));
    EXPECT_EQ(second->exitCode(), 0);
    // The second tray has already ended, so its icon, had it shown one, would be counted here.
    EXPECT_EQ(host_.items().size(), 1);

    // "Hide Tray Icon" ends the program.
    QProcess* first = processes_[1].get();
    host_.click(item, "Hide Tray Icon");
    EXPECT_TRUE(first->waitForFinished(testsupport::kEventLimitMs));
    EXPECT_EQ(first->exitCode(), 0);
}

// From the build tree, where each program has a folder of its own.
TEST_F(TrayProgram, SettingsAndFoldersAndOptionsStartTheBuildTreesPrograms)
{
    startTray();
    ASSERT_TRUE(host_.waitForItem()) << "the icon did not register";
    const QString item = host_.items().first();
    const struct {
        const char* caption;
        const char* program;
    } launches[] = {{"Tarvik Settings", MORLUX_SETUP_PATH}, {"Folders and Options", MORLUX_OPTIONS_PATH}};
    for (const auto& launch : launches) {
        host_.click(item, launch.caption);
        // The path is resolved to the real file, so links in the build tree do not matter. The
        // machine root goes along as the second thing to match.
        EXPECT_TRUE(testsupport::startedAndEnded(QFileInfo(launch.program).canonicalFilePath(), machine_.root.path()))
            << launch.caption << " started no " << launch.program;
    }
}

// Runs the tray under user and group 65534. The statistics and the commands are then out of reach,
// while status, about and hide stay available.
TEST_F(TrayProgram, AUserOutsideTheAdministratorsSeesTheCommandsDisabled)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the tray as another user needs root";
    if (!hasProgram("setpriv"))
        GTEST_SKIP() << "setpriv is not installed";
    TrayMachine::writeStats(StatusRecord());  // the service's file: root and the administrators group only
    QProcessEnvironment env = environment();
    // The folder is closed to everyone but its owner, so the other user could not enter it. HOME
    // is replaced for a like reason: the inherited one belongs to the user running the test.
    env.remove("XDG_RUNTIME_DIR");
    env.insert("HOME", "/nonexistent");
    // Clearing the extra groups matters as much as the ids, for a group kept from root could still
    // grant the rights. setpriv replaces itself with the tray, so this process is the tray itself.
    QProcess* tray = start("setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", "--", MORLUX_TRAY_PATH, "/5096318"},
                           env);
    ASSERT_TRUE(host_.waitForItem()) << "the icon did not register";
    const QString item = host_.items().first();
    EXPECT_TRUE(waitFor([&] { return host_.toolTip(item).contains("Status needs administrator rights"); }, testsupport::kEventLimitMs))
        << host_.toolTip(item).toStdString();
    EXPECT_EQ(TrayHost::describe(host_.menu(item)).toStdString(),
              "xTarvik Settings|xFolders and Options|-|xPause Data Transfer|xResume Data Transfer|"
              "xFast Transfer Mode|xSlow Transfer Mode|+Tarvik Status|+About Tarvik|+Hide Tray Icon");
    EXPECT_EQ(tray->state(), QProcess::Running);
}

// The store id key holds no store id: "Not Configured" comes as a balloon
// on the 30th tick of the timer, 15 seconds after the start.
TEST_F(TrayProgram, NotConfiguredComesAsABalloon)
{
    Notifications notifications;
    // Object and name are both in place before the tray starts, so its first balloon has somewhere
    // to go.
    ASSERT_TRUE(host_.connection().registerObject("/org/freedesktop/Notifications", &notifications,
                                            QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(host_.connection().registerService("org.freedesktop.Notifications"));
    TrayMachine::removeStoreIdKey();
    RegistryKey key;
    // The key is made again, but empty. Were it missing, the tray would end at its next tick and
    // never reach the balloon.
    ASSERT_EQ(key.openOrCreate(QString::fromLatin1(settings::kStoreIdKey)), 0);
    startTray();
    ASSERT_TRUE(host_.waitForItem());
    EXPECT_TRUE(waitFor([&] { return host_.toolTip(host_.items().first()) == "Tarvik Online Backup\nNot Configured"; }, testsupport::kEventLimitMs));
    ASSERT_TRUE(waitFor([&] { return !notifications.received.isEmpty(); }, testsupport::kEventLimitMs)) << "no balloon";
    EXPECT_EQ(notifications.received.first().toStdString(), "Tarvik Online Backup|Not Configured");
    EXPECT_EQ(notifications.received.size(), 1);
}

#include "tests/support/WaitUntil.h"
#include "tray_program_test.moc"
