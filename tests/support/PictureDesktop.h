#pragma once

// A desktop for the screenshot tests: an Xvfb display with a white root, a
// runtime folder of its own (0700, as Qt wants it), and, when asked for and
// installed, openbox as window manager, so that windows have frames and
// titles as on a person's desktop. All of it ends with the object.

#include "tests/tray/DesktopSession.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

class PictureDesktop {
public:
    PictureDesktop() = default;
    ~PictureDesktop();
    PictureDesktop(const PictureDesktop&) = delete;
    PictureDesktop& operator=(const PictureDesktop&) = delete;

    // screen as Xvfb takes it ("1024x768x24"). False when the display did not start.
    bool start(const QString& screen, bool windowManager);
    QString display() const { return display_.name(); }
    // The system's environment with this display, the xcb platform and the runtime folder.
    QProcessEnvironment environment() const;

private:
    traytest::XDisplay display_;
    QTemporaryDir runtime_;
    QProcess windowManager_;
};

// This test program run again on a desktop of its own, for the part of a test
// that draws.
struct SelfOnDesktop {
    QString screen;
    bool windowManager = false;
    QStringList arguments;  // the child's, its --gtest_filter among them
    QMap<QString, QString> variables;  // added to the child's environment
    int timeoutMs = 120000;
};

// Runs the child and fails the test with its output when it fails or does not
// end in time; a child that skipped, or a machine without Xvfb, skips the
// test. True when the child passed.
bool runSelfOnDesktop(const SelfOnDesktop& run);

}  // namespace testsupport
