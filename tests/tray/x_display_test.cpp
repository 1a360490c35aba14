// The tests' own X display: programs that come and go on it never lose a
// program starting beside them. The pictures' tests poll the display with
// short-lived clients (xdotool, import) while the program they photograph
// starts, so a display that drops a client while others leave fails them.

#include "tests/support/WaitUntil.h"
#include "tests/tray/DesktopSession.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace traytest;

namespace {

bool runsOn(const QString& display, const QString& program, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    return process.waitForFinished(testsupport::kEventLimitMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace

TEST(XDisplayTest, KeepsEveryClientWhileOthersComeAndGo)
{
    for (const char* program : {"Xvfb", "xdotool", "xdpyinfo"})
        if (!hasProgram(program))
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
    XDisplay display;
    ASSERT_TRUE(display.start());
    const QString name = display.name();
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i)
        others.emplace_back([&] {
            while (!done)
                runsOn(name, "xdotool", {"getdisplaygeometry"});
        });
    int lost = 0;
    const int tries = 300;
    for (int i = 0; i < tries; ++i)
        if (!runsOn(name, "xdpyinfo", {}))
            ++lost;
    done = true;
    for (std::thread& other : others)
        other.join();
    EXPECT_EQ(lost, 0) << lost << " of " << tries << " clients could not connect to " << name.toStdString();
}
