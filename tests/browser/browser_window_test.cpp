// The desktop browser's window, driven as a user drives it, against a real
// backup: the service's passes protect a folder on a loop-mounted volume into
// a folder store; the window loads the registered module and browses,
// sorts, restores, answers questions, cancels and copies through its menus.

#include "foundation/Registry.h"
#include "restore_browser/ViewOptions.h"
#include "restore_browser/desktop/ItemOrder.h"
#include "storage/FileStore.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/support/ChooserDriver.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"

#include <QClipboard>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace browsertest;
using namespace platform;
using enginetest::filesBelow;

namespace {

// One world for the whole suite, because its mount, its store and its passes are slow to make. The
// tests share its files and store, so a test that changes them brings back the protected bytes
// before the next one relies on them.
World* world = nullptr;

// Seconds since 1970, a moment in March 2009. It is far older than the files the fixture writes
// without setting a time, so it sorts first by date, and a restored file that merely got the
// current time is noticed.
constexpr qint64 kTopModified = 1236000000;

// Gives every test its own window over the shared world. SetUp() resets the view options before
// the window opens, and the helpers read the list through its model and work the menus and the
// header as a user would.
class BrowserWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world = new World;
        // The 60 bulk files make a restore long enough to cancel. The 2 extra versions, together
        // with the first one, give "four.txt" the three versions that the tests count. The files
        // are filled in before the first pass, so the times set here are protected with them.
        world->build(
            [](const QString& f) {
                writeFileBytes(f + "/top.txt", textOf("top", 20000));
                setModified(f + "/top.txt", kTopModified);
                writeFileBytes(f + "/Notes.md", textOf("notes", 3000));
                setModified(f + "/Notes.md", kTopModified + 7200);
                writeFileBytes(f + "/sub/a.bin", randomBytes(100000, 1));
                writeFileBytes(f + "/sub/b.txt", textOf("bee", 70000));
                writeFileBytes(f + "/sub/deep/c.txt", textOf("sea", 10));
                writeFileBytes(f + "/.hidden/h.txt", textOf("hidden", 3000));
            },
            60, 2);
    }

    static void TearDownTestSuite()
    {
        // Without a volume build() returned before it started the command server, so there is
        // nothing to stop.
        if (world && world->volume.available())
            world->stop();
        delete world;
        world = nullptr;
    }

    void SetUp() override
    {
        SKIP_UNLESS_VOLUME(world->volume);
        ASSERT_TRUE(world->setUpError.isEmpty()) << world->setUpError.toStdString();
        // Every test starts with the view options off, whatever an earlier
        // one left.
        writeShowVersions(false);
        writeShowHidden(false);
        // Made after the options are written, so that its first listing already follows them.
        window = std::make_unique<BrowserWindow>();
        ASSERT_TRUE(window->open()) << window->error().toStdString();
        window->show();
        ASSERT_EQ(window->listModel().rowCount(), 1) << "one volume under the root";
        // The paths given to navigate() start with the volume's name as the window shows it, so
        // the name is taken from the window and not worked out here.
        world->volumeName = window->listModel().data(window->listModel().index(0, 0), Qt::DisplayRole).toString();
        // The result is dropped on purpose: the tests expect exactly one pause and one resume for
        // a restore, and commands from before the test must not be counted with them.
        serviceCommands();
    }

    void TearDown() override
    {
        // Google Test calls TearDown() also after a skipped or failed SetUp(), when there may be
        // no window. A running verb has to end before the window it reports to is destroyed.
        if (window) {
            ASSERT_TRUE(waitFor([&] { return !window->busy(); }));
        }
        window.reset();
    }

    // A fatal assertion returns only from the function it stands in, so this marks the test as
    // failed but does not itself leave the calling test.
    void openData() { ASSERT_TRUE(window->navigate(world->volumeName + "/data")) << world->volumeName.toStdString(); }

    // The names in the order the list shows them, so that comparing with a list also checks the
    // sorting.
    QStringList names() const
    {
        QStringList shown;
        for (int row = 0; row < window->listModel().rowCount(); ++row)
            shown << text(row, 0);
        return shown;
    }
    QString text(int row, int column) const
    {
        return window->listModel().data(window->listModel().index(row, column), Qt::DisplayRole).toString();
    }
    QString cell(const QString& name, int column) const { return text(window->listModel().rowOf(name), column); }

    // Chooses a verb of the item menu for these rows and waits for it.
    bool runFromMenu(const QStringList& rows, const QString& caption)
    {
        // No rows at all means the menu of the folder's background, where the view options are
        // switched.
        window->selectRows(rows);
        QMenu* menu = window->buildListMenu();
        QAction* action = actionOf(*menu, caption);
        // A verb that is missing or disabled gives false at once instead of waiting for an end
        // that would never come.
        if (!action || !action->isEnabled()) {
            delete menu;
            return false;
        }
        bool finished = false;
        bool result = false;
        // Connected before the trigger, because a verb may already have finished when trigger()
        // returns.
        auto connection = QObject::connect(window.get(), &BrowserWindow::verbFinished,
                                           [&](const QString&, bool ok) { finished = true, result = ok; });
        action->trigger();
        delete menu;
        const bool ended = waitFor([&] { return finished; }, 60000);
        // The lambda refers to this call's local variables, so it must be gone before the return,
        // above all when the wait ran out and the verb may still finish later.
        QObject::disconnect(connection);
        return ended && result;
    }

    void clickHeader(int column)
    {
        QHeaderView* header = window->list()->header();
        // The middle of the section, in viewport coordinates, because a press near an edge would
        // begin a resize. A section at 200 that is 120 wide is clicked at 260.
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }

    // Null until SetUp() has got past its checks, and null again after TearDown().
    std::unique_ptr<BrowserWindow> window;
};

TEST_F(BrowserWindowTest, NavigatesAndShowsFilesAndVersionsWithTheirColumnTexts)
{
    openData();
    EXPECT_EQ(window->currentPath(), "Morlux Tarvik/" + world->volumeName + "/data");
    // Folders come first, then files without regard to case: by character code "Notes.md" would
    // stand before "four.txt". The folder ".hidden" is absent because the option is off.
    EXPECT_EQ(names(), (QStringList{"bulk", "sub", "four.txt", "Notes.md", "top.txt"}));
    const QAbstractItemModel& list = window->listModel();
    QStringList titles;
    for (int column = 0; column < list.columnCount(); ++column)
        titles << list.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    EXPECT_EQ(titles, (QStringList{"Name", "Size", "Type", "Date Modified", "Last Protected"}));

    // 20,000 bytes are 19.5 KiB, shown rounded up; the type is the MIME
    // database's; the dates are the month/day/year forms with AM or PM.
    EXPECT_EQ(cell("top.txt", 1), "20 KB");
    // Matched by extension alone, so the made-up name needs no file behind it.
    EXPECT_EQ(cell("top.txt", 2), QMimeDatabase().mimeTypeForFile("x.txt", QMimeDatabase::MatchExtension).comment());
    EXPECT_EQ(cell("top.txt", 3), QDateTime::fromSecsSinceEpoch(kTopModified).toString("MM/dd/yy hh:mm AP"));
    // The time of the last pass is not known here, so only the form of the text is checked.
    const QRegularExpression stamp("^\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d (AM|PM)$");
    EXPECT_TRUE(stamp.match(cell("top.txt", 4)).hasMatch()) << cell("top.txt", 4).toStdString();
    EXPECT_EQ(cell("sub", 1), "");
    EXPECT_EQ(cell("sub", 2), QMimeDatabase().mimeTypeForName("inode/directory").comment());
    EXPECT_TRUE(stamp.match(cell("sub", 3)).hasMatch()) << cell("sub", 3).toStdString();

    // The tree followed: the volume and its folder, expanded.
    const QModelIndex current = window->tree()->currentIndex();
    EXPECT_EQ(current.data().toString(), "data");
    EXPECT_EQ(current.parent().data().toString(), world->volumeName);
    EXPECT_TRUE(window->tree()->isExpanded(current.parent()));

    // Versions on, from the folder's own background menu; the list follows
    // the module's change notice.
    ASSERT_TRUE(runFromMenu({}, "Show File Versions"));
    // The first pass and two more give three versions. The change notice arrives through the event
    // loop, so the list is waited for rather than read at once.
    ASSERT_TRUE(waitFor([&] { return names().filter("four [").size() == 3; })) << names().join('|').toStdString();
    // The version's stamp stands in brackets between the name and its extension, as in "four
    // [...].txt".
    const QStringList versions = names().filter(QRegularExpression("^four \\[.*\\]\\.txt$"));
    EXPECT_EQ(versions.size(), 3) << names().join('|').toStdString();
    for (const QString& version : versions)
        EXPECT_TRUE(cell(version, 1).endsWith(" KB"));
    // Double-clicking a folder opens it in the window.
    const QModelIndex sub = window->listModel().index(window->listModel().rowOf("sub"), 0);
    const QRect rect = window->list()->visualRect(sub);
    // An item view opens an item on a double click only if that same item was pressed before, so a
    // plain click goes first.
    QTest::mouseClick(window->list()->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(window->list()->viewport(), Qt::LeftButton, {}, rect.center());
    ASSERT_TRUE(waitFor([&] { return window->currentPath().endsWith("/data/sub"); })) << window->currentPath().toStdString();
    // Switched off from inside "sub", although it was switched on in "data": the option belongs to
    // the view as a whole, not to one folder. Back in "data" only one "four" is left.
    ASSERT_TRUE(runFromMenu({}, "Hide File Versions"));
    ASSERT_TRUE(waitFor([&] { return names() == QStringList{"deep", "a.bin", "b.txt"}; })) << names().join('|').toStdString();
    ASSERT_TRUE(window->navigate(world->volumeName + "/data"));
    EXPECT_EQ(names().filter("four").size(), 1);
}

// A double click on a file is the module's Open: a temporary copy of the
// version, started with the opener of the settings.
TEST_F(BrowserWindowTest, DoubleClickOpensAFileThroughATemporaryCopy)
{
    QTemporaryDir scratch;
    const QString recorded = scratch.path() + "/opened";
    const QString opener = scratch.path() + "/opener.sh";
    // The copy is made under another name and then renamed, so "opened" appears only when it is
    // complete. The wait below can therefore take the file's existence as its sign and compare the
    // bytes at once.
    writeFileBytes(opener, ("#!/bin/sh\ncp \"$1\" " + recorded + ".part && mv " + recorded + ".part " + recorded + "\n").toLocal8Bit());
    ::chmod(opener.toLocal8Bit().constData(), 0755);
    RegistryKey key;
    ASSERT_EQ(key.openOrCreate("SOFTWARE\\MorluxTarvik"), 0);
    key.writeText("OPENER_COMMAND", opener);
    openData();
    const QRect rect = window->list()->visualRect(window->listModel().index(window->listModel().rowOf("Notes.md"), 0));
    QTest::mouseClick(window->list()->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(window->list()->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(recorded); }, testsupport::kEventLimitMs)) << "the opener was not started";
    EXPECT_EQ(readFileBytes(recorded), readFileBytes(world->folder + "/Notes.md"));
    // An empty command clears the setting, so that later tests do not start this script, which
    // goes away with its folder.
    key.writeText("OPENER_COMMAND", QString());
}

// Open where no program opens files says so in a box, with what to do
// (the package that brings the command, or the setting that names a missing
// one), instead of only writing it to the log.
TEST_F(BrowserWindowTest, OpenWithoutAProgramToOpenFilesWithSaysWhyInABox)
{
    QTemporaryDir emptyPath;
    const QByteArray path = qgetenv("PATH");
    struct Case {
        const char* what;
        QString opener;  // OPENER_COMMAND
        QString hint;
    };
    // Both cases run with an empty PATH. The first leaves the setting empty and must be told which
    // package to install; the second names a program that does not exist and must be told which
    // setting is at fault.
    const Case cases[] = {
        {"no xdg-open on PATH", QString(), "the package xdg-utils brings"},
        {"a missing opener in the settings", "morlux-no-such-opener",
         "The OPENER_COMMAND setting names morlux-no-such-opener, which is not found."},
    };
    openData();
    for (const Case& c : cases) {
        RegistryKey key;
        ASSERT_EQ(key.openOrCreate("SOFTWARE\\MorluxTarvik"), 0);
        key.writeText("OPENER_COMMAND", c.opener);
        // Pointed at an empty folder only around the command itself, since the rest of the program
        // needs the real PATH.
        qputenv("PATH", emptyPath.path().toLocal8Bit());
        BoxAnswers answers;
        answers.then([](MessageBoxWindow& box) { clickButton(box, 1); });  // OK
        const bool opened = runFromMenu({"Notes.md"}, "Open");
        // PATH and the setting are put back before anything is checked, because a failed assertion
        // would leave the test with both still changed.
        qputenv("PATH", path);
        key.writeText("OPENER_COMMAND", QString());
        // A box alone is not enough: the verb must also report that it did not succeed.
        EXPECT_FALSE(opened) << c.what;
        EXPECT_EQ(answers.seen(), 1) << c.what << ": no box";
        ASSERT_EQ(answers.texts().size(), 1) << c.what;
        const QString shown = answers.texts().front();
        EXPECT_TRUE(shown.startsWith("No program to open files with")) << c.what << ": " << shown.toStdString();
        EXPECT_TRUE(shown.contains(c.hint)) << c.what << ": " << shown.toStdString();
    }
}

// The other view option: hidden folders come and go in the list and in the
// tree, which the module's change notice lists again.
TEST_F(BrowserWindowTest, HiddenFoldersFollowTheViewOption)
{
    openData();
    const QModelIndex data = window->tree()->currentIndex();
    // Expanded so that the children are listed in the tree and the change notice has something to
    // list again.
    window->tree()->expand(data);
    auto treeChildren = [&] {
        QStringList children;
        for (int row = 0; row < window->tree()->model()->rowCount(data); ++row)
            children << window->tree()->model()->index(row, 0, data).data().toString();
        return children;
    };
    EXPECT_FALSE(names().contains(".hidden"));
    // The tree holds folders only, so the files of "data" do not appear here although the list
    // shows them.
    EXPECT_EQ(treeChildren(), (QStringList{"bulk", "sub"}));
    ASSERT_TRUE(runFromMenu({}, "Show Hidden Folders"));
    ASSERT_TRUE(waitFor([&] { return names().contains(".hidden"); })) << names().join('|').toStdString();
    // The list and the tree are waited for separately, because each is filled anew on its own.
    EXPECT_TRUE(waitFor([&] { return treeChildren().contains(".hidden"); })) << treeChildren().join('|').toStdString();
    ASSERT_TRUE(runFromMenu({}, "Hide Hidden Folders"));
    EXPECT_TRUE(waitFor([&] { return !names().contains(".hidden"); })) << names().join('|').toStdString();
}

TEST_F(BrowserWindowTest, ItemMenuIsTheFoldersOwnWithTheDefaultInBoldAndDisabledVerbsDisabled)
{
    openData();
    struct Case {
        QStringList rows;
        QStringList enabled;
        QStringList disabled;
    };
    // The empty selection is the folder's background: Open, Copy and Restore stay in that menu but
    // are disabled, so the captions are the same in all three cases apart from the window's own
    // entry.
    const Case cases[] = {
        {{"top.txt"}, {"Open", "Copy", "Restore", "Show File Versions"}, {}},
        {{"sub"}, {"Copy", "Restore"}, {"Open"}},
        {{}, {"Show Hidden Folders", "Tarvik Settings"}, {"Open", "Copy", "Restore"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows.join(',').toStdString());
        window->selectRows(c.rows);
        std::unique_ptr<QMenu> menu(window->buildListMenu());
        QStringList captions;
        for (QAction* action : menu->actions())
            captions << (action->isSeparator() ? QString("-") : action->text());
        // The captions say "Show" and not "Hide" because SetUp() switched both options off.
        QStringList expected{"Open", "-", "Copy", "Restore", "-", "Show File Versions", "Show Hidden Folders", "-",
                             "Tarvik Folders and Options", "Tarvik Settings"};
        // The window's own entry follows the folder's, for a selection.
        if (!c.rows.isEmpty())
            expected << "-" << "Copy To &Folder...";
        EXPECT_EQ(captions, expected);
        for (const QString& caption : c.enabled)
            EXPECT_TRUE(actionOf(*menu, caption)->isEnabled()) << caption.toStdString();
        for (const QString& caption : c.disabled)
            EXPECT_FALSE(actionOf(*menu, caption)->isEnabled()) << caption.toStdString();
        QAction* open = actionOf(*menu, "Open");
        // Open is the default even where it is disabled, as it is for a folder and for the
        // background.
        EXPECT_EQ(menu->defaultAction(), open);
        EXPECT_TRUE(open->font().bold());
        EXPECT_FALSE(actionOf(*menu, "Restore")->font().bold());
        EXPECT_EQ(actionOf(*menu, "Restore")->statusTip(), "Restore the selected files or folders");
    }
    // The tree's menu of a folder is its parent's menu for it.
    std::unique_ptr<QMenu> folderMenu(window->buildTreeMenu(window->tree()->currentIndex()));
    ASSERT_NE(folderMenu, nullptr);
    EXPECT_TRUE(actionOf(*folderMenu, "Restore")->isEnabled());
    EXPECT_FALSE(actionOf(*folderMenu, "Open")->isEnabled());
    // Copy To Folder works on the rows selected in the list, so a menu from the tree does not
    // offer it.
    EXPECT_EQ(folderMenu->findChild<QAction*>("copyToFolder"), nullptr);
}

TEST_F(BrowserWindowTest, SortsEveryColumnBothWaysStably)
{
    openData();
    // The versions add rows that share a type, which gives the check of equal keys something to
    // compare.
    ASSERT_TRUE(runFromMenu({}, "Show File Versions"));
    ASSERT_TRUE(waitFor([&] { return names().filter("four [").size() == 3; }));
    QHeaderView* header = window->list()->header();
    for (int column = 0; column < 5; ++column) {
        for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            // The trace number holds both loop values: column 3 going down is 31, column 0 going
            // up is 0.
            SCOPED_TRACE(column * 10 + int(order));
            // Sorting by name first shows that equal keys keep the order
            // they had.
            window->list()->sortByColumn(0, Qt::AscendingOrder);
            const QStringList byName = names();
            clickHeader(column);
            // Column 0 is already sorted upwards, so the first click turns it down and going up
            // takes a second one. A column not sorted before starts upwards, so there it is going
            // down that takes two.
            if (header->sortIndicatorOrder() != order)
                clickHeader(column);
            ASSERT_EQ(header->sortIndicatorSection(), column);
            ASSERT_EQ(header->sortIndicatorOrder(), order);
            const QStringList shown = names();
            ItemListModel& model = window->listModel();
            for (int row = 0; row + 1 < model.rowCount(); ++row) {
                Ref<CNSEItem> a = model.item(row);
                Ref<CNSEItem> b = model.item(row + 1);
                // The next item never comes strictly before this one.
                const int compared = order == Qt::AscendingOrder ? b->CompareTo(*a, column) : a->CompareTo(*b, column);
                // Going down, the operands are swapped: for sizes 20 and then 3 the first is
                // compared with the second, which gives a positive number and passes.
                EXPECT_GE(compared, 0) << shown[row].toStdString() << " / " << shown[row + 1].toStdString();
                // A tie means that neither item comes strictly before the other. Asking in both
                // directions avoids relying on one answer being the exact opposite of the other.
                const bool tie = a->CompareTo(*b, column) >= 0 && b->CompareTo(*a, column) >= 0;
                if (tie) {
                    // Rows are found again by their text, which works because the names in this
                    // folder differ, versions included. Going down must not reverse ties: they
                    // keep their by-name order both ways.
                    EXPECT_LT(byName.indexOf(shown[row]), byName.indexOf(shown[row + 1]))
                        << "equal keys keep their order: " << shown[row].toStdString();
                }
            }
            // Folders come first going up and last going down.
            const bool folderFirst = model.item(0)->isFolder();
            EXPECT_EQ(folderFirst, order == Qt::AscendingOrder);
        }
    }
    // Without the versions there is one row for each file again, and fixed positions can be
    // checked.
    ASSERT_TRUE(runFromMenu({}, "Hide File Versions"));
    ASSERT_TRUE(waitFor([&] { return names().filter("four").size() == 1; }));
    window->list()->sortByColumn(0, Qt::AscendingOrder);
    const QStringList ascending = names();
    EXPECT_EQ(ascending.mid(0, 2), (QStringList{"bulk", "sub"}));
    EXPECT_EQ(ascending.last(), "top.txt");
    window->list()->sortByColumn(3, Qt::AscendingOrder);
    // The two folders take rows 0 and 1. Row 2 is then the oldest file: top.txt is two hours older
    // than Notes.md, and four.txt was written when the world was built.
    EXPECT_EQ(names().indexOf("top.txt"), 2) << "the oldest file first: " << names().join('|').toStdString();
}

TEST_F(BrowserWindowTest, RestoresAFileAndAFolderThroughTheMenuByteForByte)
{
    const QString f = world->folder;
    const QMap<QString, QByteArray> sub = filesBelow(f + "/sub");
    // Checks the starting point first: if an earlier test had left "sub" empty, comparing empty
    // with empty would prove nothing.
    ASSERT_EQ(sub.size(), 3);
    const QByteArray top = readFileBytes(f + "/top.txt");
    openData();
    QFile::remove(f + "/top.txt");
    // The row stays after the file is deleted, since it comes from the backup. Only a new listing
    // notices that the file on disk is gone.
    window->refresh();
    EXPECT_TRUE(window->listModel().data(window->listModel().index(window->listModel().rowOf("top.txt"), 0),
                                         Qt::ForegroundRole)
                    .isValid())
        << "a file not on disk shows ghosted";
    ASSERT_TRUE(runFromMenu({"top.txt"}, "Restore"));
    EXPECT_EQ(readFileBytes(f + "/top.txt"), top);
    // The bytes alone would not show whether the time was restored too; the fixed old time does.
    EXPECT_EQ(QFileInfo(f + "/top.txt").lastModified().toSecsSinceEpoch(), kTopModified);
    // The browser asks the service to pause before it writes and to resume afterwards, once for a
    // whole restore, whether of one file or of a folder.
    EXPECT_EQ(commandsUntilResume(serviceCommands()).join(','), "pause,resume");

    QDir(f + "/sub").removeRecursively();
    ASSERT_TRUE(runFromMenu({"sub"}, "Restore"));
    EXPECT_EQ(filesBelow(f + "/sub"), sub);
    EXPECT_EQ(commandsUntilResume(serviceCommands()).join(','), "pause,resume");
    // The command server runs in this process, so its effect can be read directly: after the last
    // resume the service is not left paused.
    EXPECT_FALSE(engineState().pause.load());
}

TEST_F(BrowserWindowTest, OverwriteBoxIsAnsweredThroughItsButtons)
{
    const QString f = world->folder;
    const QByteArray top = readFileBytes(f + "/top.txt");
    const QMap<QString, QByteArray> sub = filesBelow(f + "/sub");
    openData();

    // The box as the model has it: four buttons, Yes the default; Escape
    // and the close button do nothing; "No" keeps the file.
    writeFileBytes(f + "/top.txt", "changed");
    {
        // The block gives each restore its own set of answers, so the timer and the queue of one
        // are gone before the next box comes.
        BoxAnswers answers;
        // 6 is Yes and 7 is No; 14 and 15 further down are "Yes to all" and "No to all".
        answers.then([](MessageBoxWindow& box) {
            QStringList captions;
            for (QPushButton* button : box.findChildren<QPushButton*>())
                captions << button->text();
            EXPECT_EQ(captions, (QStringList{"&Yes", "Yes to &all", "&No", "No to a&ll"}));
            EXPECT_TRUE(box.button(6)->isDefault());
            EXPECT_FALSE(box.windowFlags() & Qt::WindowCloseButtonHint);
            EXPECT_EQ(box.windowTitle(), "Restore Files");
            QTest::keyClick(&box, Qt::Key_Escape);
            box.close();
            EXPECT_TRUE(box.isVisible()) << "a box without Cancel stays";
            // Escape and close() left the box open, so it still needs a real answer or the restore
            // would wait for ever.
            clickButton(box, 7);
        });
        // Keeping the file is a valid end of a restore, so the verb reports success after "No" as
        // well.
        EXPECT_TRUE(runFromMenu({"top.txt"}, "Restore"));
        EXPECT_EQ(answers.seen(), 1);
        ASSERT_EQ(answers.texts().size(), 1);
        EXPECT_EQ(answers.texts().front(), "File " + f + "/top.txt already exists,\n\n do you want  to overwrite it?");
        EXPECT_EQ(commandsUntilResume(serviceCommands()).join(','), "pause,resume");
    }
    EXPECT_EQ(readFileBytes(f + "/top.txt"), "changed");
    {
        BoxAnswers answers;
        answers.then([](MessageBoxWindow& box) { clickButton(box, 6); });
        EXPECT_TRUE(runFromMenu({"top.txt"}, "Restore"));
        EXPECT_EQ(answers.seen(), 1);
        EXPECT_EQ(commandsUntilResume(serviceCommands()).join(','), "pause,resume");
    }
    EXPECT_EQ(readFileBytes(f + "/top.txt"), top);

    // Below a folder: "Yes to all" asks once and overwrites every file,
    // "No to all" asks once and keeps them.
    for (const bool overwrite : {false, true}) {
        // Keeping comes first and overwriting second, so the loop ends with the original files
        // back in place for the tests that follow.
        SCOPED_TRACE(overwrite);
        for (const QString& path : sub.keys())
            writeFileBytes(path, "mine");
        BoxAnswers answers;
        // One answer is queued for three files. A second question would find the queue empty and
        // stay open, and runFromMenu() would run out of time and give false.
        answers.then([overwrite](MessageBoxWindow& box) { clickButton(box, overwrite ? 14 : 15); });
        EXPECT_TRUE(runFromMenu({"sub"}, "Restore"));
        EXPECT_EQ(answers.seen(), 1);
        for (auto it = sub.begin(); it != sub.end(); ++it)
            EXPECT_EQ(readFileBytes(it.key()), overwrite ? it.value() : QByteArray("mine")) << it.key().toStdString();
        EXPECT_EQ(commandsUntilResume(serviceCommands()).join(','), "pause,resume");
    }
}

TEST_F(BrowserWindowTest, LongRestoreIsCancelledFromItsProgressWindow)
{
    const QString bulk = world->folder + "/bulk";
    const QMap<QString, QByteArray> originals = filesBelow(bulk);
    ASSERT_EQ(originals.size(), 60);
    openData();
    QDir(bulk).removeRecursively();
    // A file already there holds the run at its question, half way through
    // the folder: the Cancel surely comes while the run is going, however
    // quickly the other files come back.
    const QString held = bulk + "/f30.bin";
    writeFileBytes(held, "mine");
    // The steps of runFromMenu() are written out here because the test has to look at the window
    // while the command is running.
    window->selectRows({"bulk"});
    std::unique_ptr<QMenu> menu(window->buildListMenu());
    bool finished = false;
    QObject::connect(window.get(), &BrowserWindow::verbFinished, [&] { finished = true; });
    // An assertion that fails inside the action leaves only the action, so this flag tells the
    // test itself that the action got to its end.
    bool cancelled = false;
    BoxAnswers answers;
    answers.then([&](MessageBoxWindow& box) {
        ProgressWindow* progress = shown<ProgressWindow>();
        ASSERT_NE(progress, nullptr) << "no progress window while the run asks";
        EXPECT_EQ(progress->windowTitle(), "Restoring files from server");
        EXPECT_FALSE(window->centralWidget()->isEnabled()) << "the window waits for the command";
        // The question is modal: the button is pressed as its own click would.
        progress->cancelButton()->click();
        EXPECT_EQ(progress->lineText(1), "File restore aborted on user request");
        cancelled = true;
        // The cancel does not close the question, which still has to be answered before the run
        // can end. "No to all" keeps the file that held it.
        clickButton(box, 15);
    });
    actionOf(*menu, "Restore")->trigger();
    ASSERT_TRUE(waitFor([&] { return finished; }, 60000));
    ASSERT_TRUE(cancelled) << "the run never asked about the file already there";
    EXPECT_TRUE(window->centralWidget()->isEnabled());
    EXPECT_EQ(shown<ProgressWindow>(), nullptr) << "the window went with its run";

    EXPECT_EQ(commandsUntilResume(serviceCommands()).join(','), "pause,resume");
    QMap<QString, QByteArray> restored = filesBelow(bulk);
    EXPECT_EQ(restored.take(held), QByteArray("mine"));
    // take() removed the held file, so a full run would have left the other 59. Fewer than that
    // shows that the cancel stopped the run before its end.
    EXPECT_LT(restored.size(), originals.size() - 1) << "the cancel came after the run";
    for (auto it = restored.begin(); it != restored.end(); ++it)
        EXPECT_EQ(it.value(), originals.value(it.key())) << it.key().toStdString();

    // The next run restores the rest, keeping what is there.
    ASSERT_TRUE(QFile::remove(held));
    BoxAnswers next;
    // The files of the cancelled run are now in the way and raise the question again. "No to all"
    // keeps them, and the final comparison with all 60 originals also covers those.
    next.then([](MessageBoxWindow& box) { clickButton(box, 15); });
    ASSERT_TRUE(runFromMenu({"bulk"}, "Restore"));
    EXPECT_EQ(filesBelow(bulk), originals);
}

TEST_F(BrowserWindowTest, CopiesToTheClipboardAsUriListAndToAChosenFolder)
{
    const QString f = world->folder;
    openData();
    // The rows are chosen as top.txt and then Notes.md, but the clipboard is expected to hold them
    // in the order of the list.
    ASSERT_TRUE(runFromMenu({"top.txt", "Notes.md"}, "Copy"));
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(clip, nullptr);
    EXPECT_TRUE(clip->hasFormat("text/uri-list"));
    QStringList copied;
    for (const QUrl& url : clip->urls()) {
        copied << url.fileName();
        EXPECT_TRUE(url.toLocalFile().startsWith(DesktopSite::clipboardFolderBase())) << url.toString().toStdString();
        EXPECT_EQ(readFileBytes(url.toLocalFile()), readFileBytes(f + "/" + url.fileName()));
    }
    EXPECT_EQ(copied, (QStringList{"Notes.md", "top.txt"}));
    for (const QUrl& url : clip->urls())
        EXPECT_EQ(QFileInfo(url.toLocalFile()).lastModified().toSecsSinceEpoch(),
                  QFileInfo(f + "/" + url.fileName()).lastModified().toSecsSinceEpoch())
            << "the clipboard's copy has not the version's time: " << url.fileName().toStdString();

    QTemporaryDir target;
    window->selectRows({"sub", "four.txt", "top.txt"});
    bool finished = false;
    QObject::connect(window.get(), &BrowserWindow::verbFinished, [&] { finished = true; });
    // The chooser runs its own event loop inside trigger(), so the test can reach it only from a
    // timer that fires in that loop.
    QTimer chooser;
    QObject::connect(&chooser, &QTimer::timeout, [&] {
        auto* dialog = shown<QFileDialog>();
        if (!dialog)
            return;
        // Stopped before the path is entered, so that no further tick types into a dialog that is
        // already closing.
        chooser.stop();
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(target.path());
        QTest::keyClick(dialog->findChild<QLineEdit*>("fileNameEdit"), Qt::Key_Return);
    });
    chooser.start(10);
    std::unique_ptr<QMenu> menu(window->buildListMenu());
    // Found by its object name, because the caption carries an accelerator mark.
    QAction* copyTo = menu->findChild<QAction*>("copyToFolder");
    ASSERT_NE(copyTo, nullptr);
    ASSERT_TRUE(copyTo->isEnabled());
    copyTo->trigger();
    ASSERT_TRUE(waitFor([&] { return finished; }, 60000));
    EXPECT_EQ(readFileBytes(target.path() + "/top.txt"), readFileBytes(f + "/top.txt"));
    EXPECT_EQ(QFileInfo(target.path() + "/top.txt").lastModified().toSecsSinceEpoch(),
              QFileInfo(f + "/top.txt").lastModified().toSecsSinceEpoch())
        << "the copy has the time of the copy, not the version's";
    // With the versions hidden, the row stands for the newest one, which is the last text the
    // world wrote.
    EXPECT_EQ(readFileBytes(target.path() + "/four.txt"), world->versions.back().toUtf8());
    EXPECT_TRUE(QFileInfo(target.path() + "/sub").isDir()) << "a folder arrives as a folder";
    EXPECT_TRUE(window->site().lastCopyFailures().isEmpty());
}

// Root's clipboard copies are root's alone: folders a user made first where
// the copies used to go (<temp>/runtime-root/..., <temp>/morlux-tarvik-
// clipboard) are not used, and no copy is readable by the user.
TEST_F(BrowserWindowTest, AsRootClipboardCopiesStayOutOfAUsersReach)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rules are root's";
    TestUser user;
    SKIP_UNLESS_USER(user);
    QTemporaryDir temp;
    // Everyone may create entries here, but with the sticky bit only an entry's owner, the
    // folder's owner or root may remove or rename them.
    ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 01777), 0) << "a shared folder as /tmp is";
    TestUser::letThrough(temp.path() + "/x");
    // The parent stands before its child, since mkdir() makes one level at a time.
    const QStringList planted = {temp.path() + "/runtime-root", temp.path() + "/runtime-root/morlux-tarvik-clipboard",
                                 temp.path() + "/morlux-tarvik-clipboard"};
    // The names are converted beforehand, which leaves only the mkdir() calls to be done as the
    // user.
    std::vector<std::string> plantedNames;
    for (const QString& folder : planted)
        plantedNames.push_back(QFile::encodeName(folder).toStdString());
    ASSERT_EQ(user.run([&] {
        for (const std::string& folder : plantedNames) {
            if (::mkdir(folder.c_str(), 0755) != 0)
                return 1;
        }
        return 0;
    }),
              0);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    // With no runtime folder set, the browser has to fall back on another place, and the temporary
    // folder it would find is the one where the user was first.
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    openData();
    // The result is kept and checked only after the environment is back, so a failure does not
    // leave later tests with the changed variables.
    const bool copied = runFromMenu({"top.txt", "Notes.md"}, "Copy");
    for (const auto& [name, value] : {std::pair{"XDG_RUNTIME_DIR", runtime}, std::pair{"TMPDIR", previousTemp}}) {
        // qgetenv() gives a null array for a variable that was not set, and an empty one for a
        // variable set to nothing, so each is put back as it was.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ASSERT_TRUE(copied);
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(clip, nullptr);
    ASSERT_EQ(clip->urls().size(), 2);
    for (const QUrl& url : clip->urls()) {
        const QString copy = url.toLocalFile();
        SCOPED_TRACE(copy.toStdString());
        for (const QString& folder : planted)
            EXPECT_FALSE(copy.startsWith(folder + '/'));
        EXPECT_EQ(readFileBytes(copy), readFileBytes(world->folder + "/" + url.fileName()));
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &status), 0);
        // The mask includes the set-id and sticky bits, so the mode must be 0600 with nothing
        // added.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << "the version's 0644 narrowed to the owner";
        const std::string name = QFile::encodeName(copy).toStdString();
        // The permission bits are not taken as proof by themselves: the user actually tries to
        // open the file, and 1 would mean that it worked.
        EXPECT_EQ(user.run([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 1 : 0; }), 0)
            << "the user read root's copy";
    }
}

// The browser runs as root: its Copy To Folder chooser must not be the way to
// rename or delete a folder only root may change, nor to make one.
TEST_F(BrowserWindowTest, AsRootTheCopyToFolderChooserRenamesDeletesAndMakesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the chooser is changed only for root";
    QTemporaryDir rootOnly;
    const QString keep = rootOnly.path() + "/keep";
    const QString other = rootOnly.path() + "/other";
    writeFileBytes(keep + "/content.txt", "root's own");
    writeFileBytes(other + "/content.txt", "root's too");
    openData();
    window->selectRows({"top.txt"});
    // Empty until the chooser has been tried. The handler uses this to act once, and the test to
    // tell "nothing was offered" from "the chooser never appeared".
    std::optional<choosertest::ChooserChanges> changes;
    QTimer chooser;
    QObject::connect(&chooser, &QTimer::timeout, [&] {
        auto* dialog = shown<QFileDialog>();
        if (!dialog || changes)
            return;
        dialog->setDirectory(rootOnly.path());
        changes = choosertest::tryToChangeFolders(*dialog, other, "renamed", keep);
        // Leaves without choosing a folder, so nothing is copied and trigger() can return.
        dialog->reject();
    });
    chooser.start(20);
    std::unique_ptr<QMenu> menu(window->buildListMenu());
    QAction* copyTo = menu->findChild<QAction*>("copyToFolder");
    ASSERT_NE(copyTo, nullptr);
    copyTo->trigger();
    ASSERT_TRUE(changes.has_value());
    EXPECT_FALSE(changes->offersNewFolder);
    EXPECT_FALSE(changes->offersRename);
    EXPECT_FALSE(changes->offersDelete);
    EXPECT_FALSE(changes->renamed);
    EXPECT_FALSE(changes->deleted);
    // The files are read again as well, so the result does not rest on what the helper reports
    // alone.
    EXPECT_EQ(readFileBytes(keep + "/content.txt"), "root's own");
    EXPECT_EQ(readFileBytes(other + "/content.txt"), "root's too");
}

// A file that cannot be copied is named in the box with why under it.
TEST_F(BrowserWindowTest, TheCopyBoxSaysWhyAFileWasNotCopied)
{
    // The stored object of the newest version. Removing it makes the copy fail at its source,
    // while the row in the list and the chosen folder stay as they are.
    const QString object = FileStore::objectPath(enginetest::storeDataDir(world->storeDir.path() + "/store"),
                                                 enginetest::latestByPath().value(world->folder + "/Notes.md"));
    // Kept in memory so that the shared store can be made whole again.
    const QByteArray stored = readFileBytes(object);
    ASSERT_FALSE(stored.isEmpty());
    ASSERT_TRUE(QFile::remove(object));
    openData();
    QTemporaryDir target;
    window->selectRows({"Notes.md"});
    QStringList warnings;
    QTimer driver;
    // One handler serves both windows: the chooser comes first and gets the path, and the box that
    // reports the failure comes later. That is why the timer is not stopped after the chooser.
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (auto* dialog = shown<QFileDialog>()) {
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(target.path());
            QTest::keyClick(dialog->findChild<QLineEdit*>("fileNameEdit"), Qt::Key_Return);
        } else if (auto* box = shown<QMessageBox>()) {
            warnings << box->text();
            box->accept();
        }
    });
    driver.start(10);
    std::unique_ptr<QMenu> menu(window->buildListMenu());
    QAction* copyTo = menu->findChild<QAction*>("copyToFolder");
    ASSERT_NE(copyTo, nullptr);
    copyTo->trigger();
    const bool told = waitFor([&] { return !warnings.isEmpty(); }, 120000);
    driver.stop();
    // Put back before the first assertion, because the other tests need the object whatever
    // happens here.
    writeFileBytes(object, stored);
    ASSERT_TRUE(told) << "no box told the failure";
    EXPECT_EQ(warnings.first().toStdString(),
              "These items were not copied:\nNotes.md\n    the object is missing from the store");
    // The failed copy must not leave an empty or partial file under the real name.
    EXPECT_FALSE(QFileInfo::exists(target.path() + "/Notes.md"));
}

}  // namespace

namespace {

// Items' compares need not be a strict weak order: whatever the answers,
// the order keeps every element once, and elements that never come
// "strictly before" each other keep their order.
TEST(StableOrder, KeepsEveryElementWhateverTheCompareAnswers)
{
    // An empty "expected" means that no particular order is required and only the elements
    // themselves are checked.
    struct Case {
        const char* name;
        std::function<bool(int, int)> before;
        std::vector<int> expected;
    };
    const std::vector<int> input{5, 3, 9, 3, 1, 7, 3, 0, 8};
    // "never" must return the input untouched, which shows the stability that three equal 3s
    // cannot show by themselves. "always" and "<=" break the rules std::sort needs from a compare,
    // so for them it is enough that nothing is lost or doubled.
    const Case cases[] = {
        {"never", [](int, int) { return false; }, input},
        {"by value", [](int a, int b) { return a < b; }, {0, 1, 3, 3, 3, 5, 7, 8, 9}},
        {"always", [](int, int) { return true; }, {}},
        {"equal ones both ways", [](int a, int b) { return a <= b; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> items = input;
        stableOrder(items, c.before);
        std::vector<int> sorted = items;
        std::vector<int> original = input;
        // Both sides are sorted by plain value, which makes them equal exactly when the same
        // numbers occur equally often.
        std::sort(sorted.begin(), sorted.end());
        std::sort(original.begin(), original.end());
        EXPECT_EQ(sorted, original) << "every element once";
        if (!c.expected.empty()) {
            EXPECT_EQ(items, c.expected);
        }
    }
}

}  // namespace

// Shown first, the list's columns are at least as wide as their titles and
// all in sight, and, where the window has room, the tree shows the volume's
// whole name and the list every column's whole texts.
TEST_F(BrowserWindowTest, OnFirstShowTheColumnsAndTheTreeFitTheirTexts)
{
    struct Case {
        const char* name;
        int width;
        bool roomForAll;
    };
    // A width of 0 leaves the window at the size it chooses itself. Only the wide one has to show
    // all texts in full, since the smaller one may have to cut them.
    for (const Case& c : {Case{"the program's own size", 0, false}, Case{"a wide window", 1500, true}}) {
        SCOPED_TRACE(c.name);
        // A new window is needed because the fixture's own has already been shown, and the widths
        // are to be judged on a first show.
        BrowserWindow fresh;
        ASSERT_TRUE(fresh.open()) << fresh.error().toStdString();
        if (c.width > 0)
            fresh.resize(c.width, 560);
        fresh.show();
        // Lets the show and its layout events run, as the column widths are read directly
        // afterwards.
        QApplication::processEvents();
        QTreeView* list = fresh.list();
        const QHeaderView* header = list->header();
        const QFontMetrics metrics(header->font());
        for (int column = 0; column < header->count(); ++column) {
            const QString title = fresh.listModel().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
            SCOPED_TRACE(title.toStdString());
            EXPECT_GE(header->sectionSize(column), header->sectionSizeHint(column));
            EXPECT_GT(header->sectionSize(column), metrics.horizontalAdvance(title));
            // The right edge of the column: one that starts at 600 and is 150 wide ends at 750 and
            // needs a viewport at least that wide.
            EXPECT_LE(header->sectionViewportPosition(column) + header->sectionSize(column), list->viewport()->width())
                << "out of sight";
            if (c.roomForAll) {
                // The cast is needed because QTreeView makes sizeHintForColumn() protected, while
                // its base class has it public.
                EXPECT_GE(header->sectionSize(column),
                          static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column));
            }
        }
        if (c.roomForAll) {
            QTreeView* tree = fresh.tree();
            // The first row at the top is the root, and its first child is the volume.
            const QModelIndex volume = tree->model()->index(0, 0, tree->model()->index(0, 0));
            ASSERT_EQ(volume.data().toString(), world->volumeName);
            const QRect row = tree->visualRect(volume);
            // An estimate of where the name ends, with 8 pixels for the gaps: a row starting at 40
            // with a 16 pixel icon and a name 250 wide ends at 314.
            const int textEnd = row.left() + tree->iconSize().width() + 8 +
                                QFontMetrics(tree->font()).horizontalAdvance(world->volumeName);
            EXPECT_LE(textEnd, tree->viewport()->width()) << "the volume's name is cut";
            EXPECT_LE(row.right(), tree->viewport()->width());
        }
    }
}
