// What a person sees: the desktop browser on an X display with a real
// backup behind it: the tree, the versions of a file and the item menu open;
// a restore's progress window; the overwrite question; and the box that
// tells why "Tarvik Settings" started nothing. The test runs itself again on
// an Xvfb display for the pictures, which go to <build>/screenshots.

#include "restore_browser/CMessageBoxDialog.h"
#include "restore_browser/ViewOptions.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/support/PictureDesktop.h"
#include "tests/tray/DesktopSession.h"

#include <QHeaderView>
#include <QScreen>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

using namespace browsertest;

namespace {

constexpr const char* kChildVariable = "MORLUX_BROWSER_ON_DISPLAY";

// The whole screen, or the part a window covers with its frame.
bool saveScreen(const QString& name, const QRect& part = {})
{
    const QString file = traytest::screenshotFolder() + '/' + name;
    QFile::remove(file);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    return (part.isNull() ? screen : screen.copy(part.adjusted(-2, -2, 2, 2))).save(file);
}

// On the display: the window, its menu, then a restore that asks.
void takePictures()
{
    World world;
    world.build(
        [](const QString& f) {
            writeFileBytes(f + "/budget-2026.ods", randomBytes(48000, 7));
            writeFileBytes(f + "/notes.md", textOf("notes", 3000));
            writeFileBytes(f + "/photos/harbour.jpg", randomBytes(350000, 8));
            writeFileBytes(f + "/reports/q3-summary.pdf", randomBytes(120000, 9));
            writeFileBytes(f + "/reports/q4-draft.txt", textOf("draft", 90000));
            writeFileBytes(f + "/reports/annual/figures.csv", textOf("1,2,3", 8000));
        },
        0, 2);
    ASSERT_TRUE(world.volume.available());
    ASSERT_TRUE(world.setUpError.isEmpty()) << world.setUpError.toStdString();
    writeShowVersions(false);

    BrowserWindow window;
    ASSERT_TRUE(window.open()) << window.error().toStdString();
    window.resize(1240, 600);
    window.move(10, 10);
    window.show();
    QTest::qWait(600);
    EXPECT_TRUE(saveScreen("browser-first-show.png", window.frameGeometry()));
    const QString volume = window.listModel().data(window.listModel().index(0, 0), Qt::DisplayRole).toString();
    ASSERT_TRUE(window.navigate(volume + "/data/reports"));
    window.tree()->expand(window.tree()->currentIndex());
    ASSERT_TRUE(window.navigate(volume + "/data"));
    window.selectRows({});
    std::unique_ptr<QMenu> background(window.buildListMenu());
    bool finished = false;
    QObject::connect(&window, &BrowserWindow::verbFinished, [&] { finished = true; });
    actionOf(*background, "Show File Versions")->trigger();
    ASSERT_TRUE(waitFor([&] { return finished; }));
    ASSERT_TRUE(waitFor([&] { return window.listModel().rowOf("notes.md") < 0; }));

    // A version selected and its menu open at the row.
    int row = -1;
    for (int i = 0; i < window.listModel().rowCount() && row < 0; ++i) {
        if (window.listModel().data(window.listModel().index(i, 0), Qt::DisplayRole).toString().startsWith("four ["))
            row = i;
    }
    ASSERT_GE(row, 0);
    window.list()->selectionModel()->select(window.listModel().index(row, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QMenu* menu = window.buildListMenu();
    const QRect rect = window.list()->visualRect(window.listModel().index(row, 0));
    // Beside the names, so the versions' times stay in sight.
    const int typeColumn = window.list()->header()->sectionViewportPosition(2);
    menu->popup(window.list()->viewport()->mapToGlobal(QPoint(typeColumn + 20, rect.center().y())));
    QTest::qWait(600);
    EXPECT_TRUE(saveScreen("browser-versions-menu.png"));
    menu->close();
    QTest::qWait(200);

    // The restore of a folder: the first file comes back, the second is
    // asked about while the progress window shows the run.
    finished = false;
    window.selectRows({});
    background.reset(window.buildListMenu());
    ASSERT_NE(actionOf(*background, "Hide File Versions"), nullptr);
    actionOf(*background, "Hide File Versions")->trigger();
    ASSERT_TRUE(waitFor([&] { return finished; }));
    ASSERT_TRUE(waitFor([&] { return window.listModel().rowOf("reports") >= 0; }));
    QDir(world.folder + "/reports/annual").removeRecursively();
    QFile::remove(world.folder + "/reports/q3-summary.pdf");
    writeFileBytes(world.folder + "/reports/q4-draft.txt", "mine");
    BoxAnswers answers;
    answers.then([&](MessageBoxWindow& box) {
        ProgressWindow* progress = shown<ProgressWindow>();
        box.move(window.x() + 220, window.y() + 110);
        if (progress) {
            progress->move(window.x() + 420, window.y() + 330);
            QTest::qWait(500);
            EXPECT_TRUE(saveScreen("browser-progress-window.png", progress->frameGeometry()));
        }
        QTest::qWait(300);
        EXPECT_TRUE(saveScreen("browser-overwrite-box.png"));
        clickButton(box, 15);
    });
    finished = false;
    window.selectRows({"reports"});
    std::unique_ptr<QMenu> itemMenu(window.buildListMenu());
    actionOf(*itemMenu, "Restore")->trigger();
    ASSERT_TRUE(waitFor([&] { return finished; }, 60000));
    EXPECT_EQ(answers.seen(), 1);
    world.stop();
}

// The module as an installed tree holds it when the tree lacks the other
// programs: "Tarvik Settings" finds no MorluxSetup.
void takeLaunchFailurePicture()
{
    World world;
    world.build([](const QString& f) { writeFileBytes(f + "/notes.md", textOf("notes", 3000)); }, 0, 0);
    ASSERT_TRUE(world.volume.available());
    ASSERT_TRUE(world.setUpError.isEmpty()) << world.setUpError.toStdString();
    QTemporaryDir tree;
    const QString modules = tree.path() + "/usr/lib/morlux";
    ASSERT_TRUE(QDir().mkpath(modules));
    ASSERT_TRUE(QFile::copy(modulePath(), modules + "/libMorluxNSE.so"));
    platform::ShellModule module;
    ASSERT_TRUE(module.load(modules + "/libMorluxNSE.so") && module.registerServer() == platform::S_OK)
        << module.error().toStdString();

    BrowserWindow window;
    ASSERT_TRUE(window.open()) << window.error().toStdString();
    window.resize(1000, 560);
    window.move(10, 10);
    window.show();
    BoxAnswers answers;
    answers.then([&](MessageBoxWindow& box) {
        box.move(window.x() + 200, window.y() + 150);
        QTest::qWait(500);
        EXPECT_TRUE(saveScreen("browser-launch-failure-box.png"));
        clickButton(box, IDOK);
    });
    bool finished = false;
    bool result = true;
    QObject::connect(&window, &BrowserWindow::verbFinished, [&](const QString&, bool ok) {
        finished = true;
        result = ok;
    });
    window.selectRows({});
    std::unique_ptr<QMenu> menu(window.buildListMenu());
    actionOf(*menu, "Tarvik Settings")->trigger();
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_FALSE(result) << "a start that failed was reported as done";
    ASSERT_EQ(answers.seen(), 1);
    EXPECT_EQ(answers.texts().first(), "\"Tarvik Settings\" could not be opened.\nMorluxSetup was not found: not at " +
                                           tree.path() + "/usr/bin/MorluxSetup, nor on PATH.");
    world.stop();
}

// Runs the test again on an Xvfb display with a window manager; the pictures
// named must be there afterwards.
void runOnDisplay(const QString& test, const QStringList& pictures)
{
    if (!testsupport::runSelfOnDesktop({.screen = QStringLiteral("1280x720x24"),
                                        .windowManager = true,
                                        .arguments = {"--gtest_filter=BrowserScreenshots." + test},
                                        .variables = {{kChildVariable, "1"}},
                                        .timeoutMs = 180000}))
        return;
    for (const QString& name : pictures)
        EXPECT_GT(QFileInfo(traytest::screenshotFolder() + '/' + name).size(), 0) << name.toStdString();
}

}  // namespace

TEST(BrowserScreenshots, TreeVersionsMenuProgressWindowAndOverwriteBox)
{
    if (qEnvironmentVariableIsSet(kChildVariable))
        takePictures();
    else
        runOnDisplay("TreeVersionsMenuProgressWindowAndOverwriteBox",
                     {"browser-first-show.png", "browser-versions-menu.png", "browser-progress-window.png",
                      "browser-overwrite-box.png"});
}

TEST(BrowserScreenshots, AFailedStartOfTheSettingsIsToldInABox)
{
    if (qEnvironmentVariableIsSet(kChildVariable))
        takeLaunchFailurePicture();
    else
        runOnDisplay("AFailedStartOfTheSettingsIsToldInABox", {"browser-launch-failure-box.png"});
}
