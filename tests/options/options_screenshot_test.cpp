// What a person sees: MorluxOptions on an X display, each of its four pages
// in turn, with folders, suggestions and types in the lists. The pictures go
// to <build>/screenshots.

#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "tests/options/OptionsTestSupport.h"
#include "tests/tray/DesktopSession.h"

#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace optionstest;
using namespace traytest;

namespace {

QString optionsProgram()
{
    const QString build = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    return (build.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : build) + "/options/MorluxOptions";
}

QString run(const QString& display, const QString& program, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

}  // namespace

TEST(OptionsScreenshots, TheFourPages)
{
    for (const char* program : {"Xvfb", "xdotool", "import"})
        if (!hasProgram(program))
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
    if (::geteuid() != 0)
        GTEST_SKIP() << "MorluxOptions runs as root; the test runs it directly";
    ASSERT_TRUE(QFileInfo(optionsProgram()).isExecutable()) << optionsProgram().toStdString();
    OptionsMachine machine;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    const QString base = volume.mountPoint();
    for (const char* folder : {"/projects/reports", "/projects/reports/2026", "/photos",
                               "/homes/alice/Documents", "/homes/alice/Pictures", "/homes/bob/Documents"})
        QDir().mkpath(base + folder);
    QDir().rmdir(machine.root.path("/home"));
    ASSERT_TRUE(QFile::link(base + "/homes", machine.root.path("/home")));
    const QString volid = volumeIdOf(base);
    for (const char* path : {"/projects/reports", "/photos"})
        OptionsMachine::exec("INSERT INTO dir_includes (volid, path, frn) VALUES (?, ?, 2)", {volid, QString(path)});
    OptionsMachine::exec("INSERT INTO dir_includes (volid, path, selected, frn) VALUES (?, '/projects/reports/2026', 'n', 2)",
                         {volid});

    XDisplay display;
    ASSERT_TRUE(display.start(true, QStringLiteral("1024x768x24")));
    QTemporaryDir runtime;
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.name());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("MORLUX_ROOT", machine.root.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    QProcess options;
    options.setProcessEnvironment(env);
    options.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    options.start(optionsProgram(), {});
    QString window;
    ASSERT_TRUE(waitFor(
        [&] {
            window = run(display.name(), "xdotool", {"search", "--name", "Morlux Tarvik Options"}).section('\n', 0, 0);
            return !window.isEmpty();
        },
        15000))
        << "the options sheet did not open";
    QThread::msleep(800);
    run(display.name(), "xdotool", {"windowfocus", "--sync", window});
    const QString folder = screenshotFolder();
    const QStringList names{"options-protected-folders", "options-limits", "options-excluded-files",
                            "options-dynamic-files"};
    for (const QString& name : names) {
        const QString file = folder + '/' + name + ".png";
        QFile::remove(file);
        run(display.name(), "import", {"-display", display.name(), "-window", window, file});
        EXPECT_GT(QFileInfo(file).size(), 0) << name.toStdString();
        run(display.name(), "xdotool", {"key", "--clearmodifiers", "ctrl+Tab"});
        QThread::msleep(700);
    }
    options.terminate();
    if (!options.waitForFinished(5000))
        options.kill();
}
