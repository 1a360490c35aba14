// What a person sees: the tray on an X display with a real XEmbed tray host
// (trayer), its menu opened by a right click on the icon, and the status
// window opened from that menu, and that window once the service has ended.
// The pictures go to <build>/screenshots.

#include "tests/tray/DesktopSession.h"
#include "tests/tray/TrayTestSupport.h"

#include <QDateTime>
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
        process.waitForFinished(10000);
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

}  // namespace

TEST(TrayScreenshots, IconWithItsMenuAndTheStatusWindow)
{
    for (const char* program : {"Xvfb", "dbus-daemon", "trayer", "xdotool", "xwininfo", "import"})
        if (!hasProgram(program))
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
    TrayMachine machine;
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

    XDisplay display;
    ASSERT_TRUE(display.start(true));
    SessionBus bus;  // a bus without a StatusNotifierWatcher: the icon goes to the XEmbed tray
    ASSERT_TRUE(bus.start());
    Screen screen(display.name());
    QTemporaryDir runtime;
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.name());
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    QProcess trayer;
    trayer.setProcessEnvironment(env);
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                            "--SetDockType", "true", "--transparent", "false", "--tint", "0x3c3c3c"});
    ASSERT_TRUE(waitFor([&] { return screen.window("panel").isValid(); }, 10000)) << "trayer shows no panel";
    const int emptyWidth = screen.window("panel").width();

    QProcess tray;
    tray.setProcessEnvironment(env);
    tray.start(MORLUX_TRAY_PATH, {"/5096318"});
    ASSERT_TRUE(waitFor([&] { return screen.window("panel").width() > emptyWidth; }, 10000))
        << "the icon did not dock in the tray";
    const QRect panel = screen.window("panel");
    const QPoint icon = panel.center();
    const QString folder = screenshotFolder();

    screen.run("xdotool", {"mousemove", QString::number(icon.x()), QString::number(icon.y()), "click", "3"});
    QThread::msleep(1500);
    EXPECT_TRUE(screen.capture(folder + "/tray-menu.png"));

    // The keyboard walks the enabled items: Settings, Folders and Options,
    // Pause, Slow Transfer Mode, then Tarvik Status.
    screen.run("xdotool", {"key", "Down", "Down", "Down", "Down", "Down", "Return"});
    QThread::msleep(1500);
    EXPECT_TRUE(screen.window("Tarvik Status").isValid()) << "the status window did not open";
    EXPECT_TRUE(screen.capture(folder + "/tray-status-window.png"));

    // The service ends: at its next reading (every 10 seconds) the window
    // says so and how to start the service.
    machine.stopService();
    QThread::msleep(11000);
    EXPECT_TRUE(screen.capture(folder + "/tray-service-not-running.png"));

    tray.terminate();
    tray.waitForFinished(5000);
    trayer.terminate();
    trayer.waitForFinished(5000);
}
