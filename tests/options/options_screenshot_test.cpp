// What a person sees: MorluxOptions on an X display, each of its four pages
// in turn, with folders, suggestions and types in the lists; and the sheet
// in this process on an X display with a window manager: a limit kept out
// of bounds, the save's question and its "not saved" box, and the folder
// chooser's refusal. The pictures go to <build>/screenshots.

#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "tests/options/OptionsTestSupport.h"
#include "tests/support/PictureDesktop.h"
#include "tests/tray/DesktopSession.h"

#include "options/FolderPage.h"
#include "options/MorluxOptionsDlg.h"
#include "options/OptionsPage.h"
#include "tests/support/WaitUntil.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace optionstest;
using namespace traytest;

namespace {

// Takes the build folder from MORLUX_TEST_BINARY_DIR and, when that is unset or empty, goes one
// level up from the test's own folder. With /b in the variable the result is
// /b/options/MorluxOptions; without it, a test in /b/tests gives
// /b/tests/../options/MorluxOptions.
QString optionsProgram()
{
    const QString build = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    return (build.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : build) + "/options/MorluxOptions";
}

// Runs a tool on the given display and waits for it. A tool that does not start or overruns the
// limit raises no error here: the caller gets whatever was printed, perhaps nothing, and has to
// judge by that text or by the file the tool should have made.
QString run(const QString& display, const QString& program, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    process.waitForFinished(testsupport::kEventLimitMs);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

}  // namespace

// Drives the real program from outside: xdotool finds its window and sends the keys, and import
// takes the pictures. The rows and folders are made before the program starts, so its lists have
// something to show.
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
    // The link needs a free name, because QFile::link does not replace what is there; rmdir clears
    // it, and succeeds only on an empty folder. Through the link the users' homes lie on the loop
    // volume.
    QDir().rmdir(machine.root.path("/home"));
    ASSERT_TRUE(QFile::link(base + "/homes", machine.root.path("/home")));
    const QString volid = volumeIdOf(base);
    for (const char* path : {"/projects/reports", "/photos"})
        OptionsMachine::exec("INSERT INTO dir_includes (volid, path, frn) VALUES (?, ?, 2)", {volid, QString(path)});
    // An unticked row for contrast. The rows above leave out selected and get the column's
    // default, which is ticked.
    OptionsMachine::exec("INSERT INTO dir_includes (volid, path, selected, frn) VALUES (?, '/projects/reports/2026', 'n', 2)",
                         {volid});

    testsupport::PictureDesktop desktop;
    ASSERT_TRUE(desktop.start(QStringLiteral("1024x768x24"), false));
    const QString display = desktop.display();
    QProcessEnvironment env = desktop.environment();
    // Points the program at the temporary machine root, where the rows above were stored.
    env.insert("MORLUX_ROOT", machine.root.path());
    QProcess options;
    options.setProcessEnvironment(env);
    options.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    options.start(optionsProgram(), {});
    QString window;
    ASSERT_TRUE(waitFor(
        [&] {
            // xdotool prints one window id per line, and the first is taken. Empty output means
            // that the window is not there yet, so the wait goes on.
            window = run(display, "xdotool", {"search", "--name", "Morlux Tarvik Options"}).section('\n', 0, 0);
            return !window.isEmpty();
        },
        testsupport::kEventLimitMs))
        << "the options sheet did not open";
    // A window can be found before its contents are painted, hence the pause. The focus is set
    // next because the ctrl+Tab keys below go to the focused window.
    QThread::msleep(800);
    run(display, "xdotool", {"windowfocus", "--sync", window});
    const QString folder = screenshotFolder();
    const QStringList names{"options-protected-folders", "options-limits", "options-excluded-files",
                            "options-dynamic-files"};
    // The names must stand in tab order: each round photographs the page in front and then
    // ctrl+Tab brings up the next one. An old picture is removed first, or it would pass the size
    // check when import fails.
    for (const QString& name : names) {
        const QString file = folder + '/' + name + ".png";
        QFile::remove(file);
        run(display, "import", {"-display", display, "-window", window, file});
        EXPECT_GT(QFileInfo(file).size(), 0) << name.toStdString();
        run(display, "xdotool", {"key", "--clearmodifiers", "ctrl+Tab"});
        QThread::msleep(700);
    }
    // The program is first asked to end, and is killed if it has not done so within the limit.
    options.terminate();
    if (!options.waitForFinished(testsupport::kEventLimitMs))
        options.kill();
}

namespace {

// Set only in the child run of the second test, where it selects taking the pictures instead of
// starting another child.
constexpr const char* kChildVariable = "MORLUX_OPTIONS_ON_DISPLAY";

// Answers the sheet's boxes as ModalDriver does, but only after each box has
// been on the screen long enough to be photographed, and takes the chooser's
// folder the way a user types it.
class PictureDriver {
public:
    // A click that opens a modal box does not return until the box is closed, so the test cannot
    // answer it in line. The timer still fires inside the box's own event loop and does the work
    // there.
    PictureDriver()
    {
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, [this] { act(); });
        timer_.start();
    }
    // Answers are used in the order they were queued and must be queued before the click that
    // opens the box. A box with no answer left stays open.
    void answer(const QString& picture, QMessageBox::StandardButton button) { boxes_.push_back({picture, button}); }
    void choose(const QString& folder) { folder_ = folder; }
    int taken = 0;

private:
    void act()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // A new box restarts the count. The tick that first sees it sets waited_ to 0, the
            // next five raise it to 5 and return, and the one after reaches 6 and acts: about 600
            // ms on the screen.
            if (box != seen_) {
                seen_ = box;
                waited_ = 0;
                return;
            }
            if (++waited_ < 6 || boxes_.empty())
                return;
            const auto [picture, button] = boxes_.front();
            boxes_.pop_front();
            const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            const QString file = screenshotFolder() + '/' + picture;
            QFile::remove(file);
            if (screen.save(file))
                ++taken;
            // The queued button must be one that this box has, since button() returns null for
            // others.
            box->button(button)->click();
        } else if (auto* chooser = qobject_cast<CFolderDialog*>(modal)) {
            if (chooser == tried_) {
                // The chooser is still in front after accept() has come back, so the folder was
                // refused and the chooser has to be closed from here. Until then the ticks wait.
                if (chosen_)
                    chooser->reject();
                return;
            }
            if (auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(folder_);
            tried_ = chooser;
            chosen_ = false;
            // accept() can open the refusal box and then returns only when that box is closed.
            // chosen_ is therefore set after it, so that the ticks in between do not reject the
            // chooser. As the context object, the chooser also cancels the call if it is destroyed
            // first.
            QTimer::singleShot(300, chooser, [this, chooser] {
                chooser->accept();
                chosen_ = true;
            });
        }
    }

    QTimer timer_;
    std::deque<std::pair<QString, QMessageBox::StandardButton>> boxes_;
    QString folder_;
    // A QPointer turns null when its widget is destroyed, so a later box at the same address is
    // not mistaken for the one already seen.
    QPointer<QMessageBox> seen_;
    QPointer<CFolderDialog> tried_;
    int waited_ = 0;
    bool chosen_ = false;
};

// Cuts the window out of a picture of the whole screen, so that the frame drawn by the window
// manager is in it, with a margin of 2 pixels. The window must not be covered by another one.
bool saveWindow(QWidget& window, const QString& name)
{
    const QString file = screenshotFolder() + '/' + name;
    QFile::remove(file);
    const QRect frame = window.frameGeometry().adjusted(-2, -2, 2, 2);
    return QGuiApplication::primaryScreen()->grabWindow(0).copy(frame).save(file);
}

void takeMessagePictures()
{
    OptionsMachine machine;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    const QString photos = volume.mountPoint() + "/photos";
    QDir().mkpath(photos + "/2026");
    OptionsMachine::exec("INSERT INTO dir_includes (volid, path, frn) VALUES (?, '/photos', 2)",
                         {volumeIdOf(volume.mountPoint())});
    // Beyond the field's maximum of 36,500, so the page shows the bound with its note. It must be
    // stored before the sheet is made.
    writeRetentionDays(50000);

    MorluxOptionsDlg sheet;
    sheet.move(40, 30);
    sheet.show();
    QTest::qWait(600);
    sheet.tabs()->setCurrentIndex(1);
    QTest::qWait(500);
    EXPECT_TRUE(saveWindow(sheet, "options-limit-kept.png"));

    // 0 versions, and No to the question: nothing of any page is saved.
    sheet.optionsPage()->maxVersions()->setValue(0);
    PictureDriver driver;
    driver.answer("options-zero-versions-question.png", QMessageBox::No);
    driver.answer("options-not-saved.png", QMessageBox::Ok);
    // Returns after both boxes, the question and the "not saved" one, have been answered, so the
    // count can be checked at once. The sheet stays open for the next part.
    sheet.buttons()->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(driver.taken, 2);

    // "Add Folder" with a folder inside a protected one.
    sheet.tabs()->setCurrentIndex(0);
    QTest::qWait(300);
    driver.choose(photos + "/2026");
    driver.answer("options-folder-refused.png", QMessageBox::Ok);
    sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
    EXPECT_EQ(driver.taken, 3);
}

}  // namespace

// Runs in two processes. The parent starts this same test on a desktop with the variable set; the
// child sees the variable, takes the pictures and returns before it could start a child of its
// own. The parent then checks the files.
TEST(OptionsScreenshots, TheSavesQuestionsAndTheChoosersRefusal)
{
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        takeMessagePictures();
        return;
    }
    // The filter must spell this test's name exactly, or the child would run no test and leave no
    // pictures.
    if (!testsupport::runSelfOnDesktop(
            {.screen = QStringLiteral("1024x768x24"),
             .windowManager = true,
             .arguments = {"--gtest_filter=OptionsScreenshots.TheSavesQuestionsAndTheChoosersRefusal"},
             .variables = {{kChildVariable, "1"}}}))
        return;
    for (const char* name : {"options-limit-kept.png", "options-zero-versions-question.png", "options-not-saved.png",
                             "options-folder-refused.png"})
        EXPECT_GT(QFileInfo(screenshotFolder() + '/' + name).size(), 0) << name;
}
