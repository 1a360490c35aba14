// What a person sees: the tray on an X display with a real XEmbed tray host
// (trayer), its menu opened by a right click on the icon, the status window
// opened from that menu and that window once the service has ended, and the
// box that tells why "Tarvik Settings" started nothing. The pictures go to
// <build>/screenshots.

#include "tests/support/WaitUntil.h"
#include "tests/tray/DesktopSession.h"
#include "tests/tray/TrayTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QRect>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

using namespace traytest;

namespace {

class Screen {
public:
    explicit Screen(QString display) : display_(std::move(display)) {}

    QString run(const QString& program, const QStringList& arguments) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        process.waitForFinished(testsupport::kEventLimitMs);
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // x, y, width and height of the first top-level window with that name.
    QRect window(const QString& name) const
    {
        const QString tree = run("xwininfo", {"-root", "-children"});
        const QRegularExpression line("\"" + QRegularExpression::escape(name) +
                                      "\": \\([^)]*\\)\\s+(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)");
        const QRegularExpressionMatch m = line.match(tree);
        if (!m.hasMatch())
            return {};
        return QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
    }

    bool capture(const QString& file) const
    {
        QFile::remove(file);
        run("import", {"-display", display_, "-window", "root", file});
        return QFileInfo(file).size() > 0;
    }

private:
    QString display_;
};

// A display with a tray host in a panel at its top right, where the tray
// program is started.
class TrayScreenshots : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "dbus-daemon", "trayer", "xdotool", "xwininfo", "import"})
            if (!hasProgram(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(display_.start(true));
        ASSERT_TRUE(bus_.start());  // a bus without a StatusNotifierWatcher: the icon goes to the XEmbed tray
        screen_ = std::make_unique<Screen>(display_.name());
        ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("DISPLAY", display_.name());
        env_.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        env_.insert("QT_QPA_PLATFORM", "xcb");
        env_.insert("XDG_RUNTIME_DIR", runtime_.path());
        trayer_.setProcessEnvironment(env_);
        trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                                 "--SetDockType", "true", "--transparent", "false", "--tint", "0x3c3c3c"});
        ASSERT_TRUE(waitFor([&] { return screen_->window("panel").isValid(); }, testsupport::kEventLimitMs)) << "trayer shows no panel";
    }

    void TearDown() override
    {
        for (QProcess* process : {&tray_, &windowManager_, &trayer_}) {
            process->terminate();
            process->waitForFinished(testsupport::kEventLimitMs);
        }
    }

    // Starts the tray program; true once its icon docked.
    bool startTray(const QString& program)
    {
        const int emptyWidth = screen_->window("panel").width();
        tray_.setProcessEnvironment(env_);
        tray_.start(program, {"/5096318"});
        if (!waitFor([&] { return screen_->window("panel").width() > emptyWidth; }, testsupport::kEventLimitMs))
            return false;
        icon_ = screen_->window("panel").center();
        return true;
    }

    void openTrayMenu()
    {
        screen_->run("xdotool", {"mousemove", QString::number(icon_.x()), QString::number(icon_.y()), "click", "3"});
        QThread::msleep(1500);
    }

    // Frames and titles for the windows, as a person's desktop shows them;
    // started after the icon docked, as the panel is then a window of the
    // manager's.
    void startWindowManager()
    {
        if (!hasProgram("openbox"))
            return;
        windowManager_.setProcessEnvironment(env_);
        windowManager_.start("openbox", {"--sm-disable"});
        windowManager_.waitForStarted();
        QThread::msleep(500);
    }

    TrayMachine machine_;  // first: the programs get its MORLUX_ROOT
    XDisplay display_;
    SessionBus bus_;
    std::unique_ptr<Screen> screen_;
    QTemporaryDir runtime_;
    QProcessEnvironment env_;
    QProcess trayer_;
    QProcess windowManager_;
    QProcess tray_;
    QPoint icon_;
};

}  // namespace

TEST_F(TrayScreenshots, IconWithItsMenuAndTheStatusWindow)
{
    StatusRecord record;
    record.filesProtected = 1287;
    record.bytesProtected = 734003200;
    record.bytesStored = 402653184;
    record.lastProtected = "2026-12-17 08:12:40";
    record.itemsDone = 3;
    record.itemTotal = 10;
    record.copyBytesTotal = 45600000;
    record.copyBytesDone = 1234567;
    record.activityStart = QDateTime::currentSecsSinceEpoch() - 100;
    record.status = StatusCopying;
    TrayMachine::writeStats(record);
    const QString folder = screenshotFolder();
    ASSERT_TRUE(startTray(MORLUX_TRAY_PATH)) << "the icon did not dock in the tray";
    openTrayMenu();
    EXPECT_TRUE(screen_->capture(folder + "/tray-menu.png"));

    // The keyboard walks the enabled items: Settings, Folders and Options,
    // Pause, Slow Transfer Mode, then Tarvik Status.
    screen_->run("xdotool", {"key", "Down", "Down", "Down", "Down", "Down", "Return"});
    QThread::msleep(1500);
    EXPECT_TRUE(screen_->window("Tarvik Status").isValid()) << "the status window did not open";
    EXPECT_TRUE(screen_->capture(folder + "/tray-status-window.png"));

    // The service ends: at its next reading (every 10 seconds) the window
    // says so and how to start the service.
    machine_.stopService();
    QThread::msleep(11000);
    EXPECT_TRUE(screen_->capture(folder + "/tray-service-not-running.png"));
}

// The tray as an installed tree holds it when the tree lacks the other
// programs: "Tarvik Settings" finds no MorluxSetup and says so.
TEST_F(TrayScreenshots, AFailedStartOfTheSettingsIsToldInABox)
{
    QTemporaryDir tree;
    const QString tray = tree.path() + "/usr/bin/MorluxTray";
    ASSERT_TRUE(QDir().mkpath(tree.path() + "/usr/bin"));
    ASSERT_TRUE(QFile::copy(MORLUX_TRAY_PATH, tray));
    ASSERT_TRUE(QFile::setPermissions(tray, QFile::permissions(MORLUX_TRAY_PATH)));
    ASSERT_TRUE(startTray(tray)) << "the icon did not dock in the tray";
    startWindowManager();
    openTrayMenu();

    screen_->run("xdotool", {"key", "Down", "Return"});
    EXPECT_TRUE(waitFor(
        [&] { return !screen_->run("xdotool", {"search", "--onlyvisible", "--name", "^Tarvik Online Backup$"}).isEmpty(); },
        testsupport::kEventLimitMs))
        << "no box told the failure";
    QThread::msleep(1000);
    EXPECT_TRUE(screen_->capture(screenshotFolder() + "/tray-launch-failure-box.png"));
    const QByteArray log = readFileBytes(machine_.root.path("/var/lib/Morlux/Tarvik/logs/MorluxTray.log"));
    EXPECT_TRUE(log.contains(("Launch failed: MorluxSetup was not found: not at " + tree.path() +
                              "/usr/bin/MorluxSetup, nor on PATH.").toUtf8()))
        << log.toStdString();
}
