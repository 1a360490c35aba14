/*
 * Brings up a private X display, with openbox on it if wanted, and runs the current test program
 * again as a child that draws there. The child gets its display, platform and runtime folder
 * through environment(), which is meaningful only after start() succeeded. Its output and exit
 * code are then turned into a skip, a failure or a pass of the calling test.
 */
#include "tests/support/PictureDesktop.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace testsupport {

PictureDesktop::~PictureDesktop()
{
    // Ended here because the members, the display among them, are destroyed only after this body.
    if (windowManager_.state() != QProcess::NotRunning) {
        windowManager_.terminate();
        windowManager_.waitForFinished(3000);
    }
}

bool PictureDesktop::start(const QString& screen, bool windowManager)
{
    if (!display_.start(true, screen))
        return false;
    ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
    // A missing openbox is no failure: start() still returns true, and windows go without frames.
    if (windowManager && traytest::hasProgram("openbox")) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_.name());
        windowManager_.setProcessEnvironment(env);
        windowManager_.start("openbox", {"--sm-disable"});
        windowManager_.waitForStarted();
        // A started process may not manage windows yet, so it gets half a second.
        QThread::msleep(500);
    }
    return true;
}

QProcessEnvironment PictureDesktop::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_.name());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    return env;
}

namespace {

// GTEST_SKIP and ASSERT_TRUE return from a function that must be void, so the result travels by
// reference and stays false on each early return.
void runChild(const SelfOnDesktop& run, bool& passed)
{
    if (!traytest::hasProgram("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    PictureDesktop desktop;
    ASSERT_TRUE(desktop.start(run.screen, run.windowManager));
    QProcessEnvironment env = desktop.environment();
    // Inserted last, so a test's variable replaces one of the desktop's with the same name.
    for (auto variable = run.variables.begin(); variable != run.variables.end(); ++variable)
        env.insert(variable.key(), variable.value());
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), run.arguments);
    ASSERT_TRUE(child.waitForFinished(run.timeoutMs));
    const QString output = QString::fromUtf8(child.readAll());
    // Looked at before the exit code, since a program whose tests skipped still exits 0.
    if (output.contains("[  SKIPPED ]"))
        GTEST_SKIP() << output.section("Skipped", 1).left(300).toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    passed = child.exitCode() == 0;
}

}  // namespace

bool runSelfOnDesktop(const SelfOnDesktop& run)
{
    bool passed = false;
    runChild(run, passed);
    return passed;
}

}  // namespace testsupport
