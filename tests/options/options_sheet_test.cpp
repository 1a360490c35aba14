// The options sheet driven as a user drives it, against a real options
// database and registry under a temporary machine root, with the folders on
// a loop-mounted ext4 volume.

#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "options/CMorluxOptionsApp.h"
#include "options/FileTypePage.h"
#include "options/FolderPage.h"
#include "options/MorluxOptionsDlg.h"
#include "options/OptionsPage.h"
#include "options/OptionsTexts.h"
#include "tests/options/OptionsTestSupport.h"
#include "tests/support/ChooserDriver.h"
#include "tray/TrayIconImage.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace optionstest;

namespace {

// One volume serves the whole suite, made before the first test and deleted after the last. What a
// test leaves on it stays there for the tests that follow.
LoopVolume* volume = nullptr;

// Gives each test a fresh options database and registry but a shared volume. Tests put their rows
// in first and make the sheet afterwards, because the sheet fills its folder list from the table
// when it is made.
class OptionsSheet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        volume = new LoopVolume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    }
    static void TearDownTestSuite()
    {
        delete volume;
        volume = nullptr;
    }

    void SetUp() override
    {
        // Checked for each test and not once for the suite, so that without a volume every test is
        // reported as skipped.
        SKIP_UNLESS_VOLUME(*volume);
        // The test's own name keeps its folders apart from those of other tests on the shared
        // volume.
        base_ = volume->mountPoint() + '/' +
                QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QDir().mkpath(base_);
        volid_ = volumeIdOf(volume->mountPoint());
        ASSERT_FALSE(volid_.isEmpty());
    }

    // A folder of this test on the volume, made when missing.
    QString folder(const QString& relative) const
    {
        QDir().mkpath(base_ + '/' + relative);
        return base_ + '/' + relative;
    }
    // The stored path (after the mount point) of a folder of this test.
    QString stored(const QString& relative) const { return pathAfterDrive(base_) + '/' + relative; }

    // The row's frn is a fixed 7, whatever the folder's inode is. A failed ASSERT in here leaves
    // this helper and not the calling test, which runs on with the failure recorded.
    void insertRow(const QString& path, const char* selected, const char* scanned)
    {
        ASSERT_TRUE(OptionsMachine::exec(
            QStringLiteral("INSERT INTO dir_includes (volid, path, selected, full_scan_done, frn) VALUES (?, ?, ?, ?, 7)"),
            {volid_, path, QString::fromLatin1(selected), QString::fromLatin1(scanned)}));
    }

    // "data" protected and ticked, with a folder inside it and a link to it.
    struct ProtectedData {
        QString data;
        QString inner;
        QString link;
    };
    // The link is made beside the folder and gets no row, so it is protected only through the
    // folder it leads to. The members come back in the order data, inner, link, on which the
    // callers' structured bindings depend.
    ProtectedData protectData()
    {
        ProtectedData made{folder("data"), folder("data/inner"), base_ + "/link-to-data"};
        QFile::link(made.data, made.link);
        insertRow(stored("data"), "y", "y");
        return made;
    }

    static QStringList listTexts(const QListWidget* list, bool checkedOnly = false)
    {
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            if (!checkedOnly || list->item(i)->checkState() == Qt::Checked)
                texts << list->item(i)->text();
        return texts;
    }
    // Compares the whole text and returns null when no row has it.
    static QListWidgetItem* row(const QListWidget* list, const QString& text)
    {
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text() == text)
                return list->item(i);
        return nullptr;
    }
    // The save runs inside click(), with its boxes, so answers have to be queued on a driver
    // before this call and the result can be read right after it.
    static void pressOk(MorluxOptionsDlg& sheet) { sheet.buttons()->button(QDialogButtonBox::Ok)->click(); }
    // The events are processed so that the page has really been shown. That matters for the type
    // pages, which are saved only once they have been opened.
    static void showPage(MorluxOptionsDlg& sheet, int index)
    {
        sheet.tabs()->setCurrentIndex(index);
        QApplication::processEvents();
    }

    // GoogleTest makes a new fixture object for each test, so a test starts with the settings and
    // tables of a new machine root.
    OptionsMachine machine_;
    QString base_;
    QString volid_;
};

QString notSaved() { return QString::fromLatin1(optionstext::kNotSaved); }

}  // namespace

// Checks the frame around the pages: title, captions, first page, buttons and icon. The page
// numbers used with showPage in the other tests, such as 2 for "Excluded Files", rest on this
// order.
TEST_F(OptionsSheet, HasFourPagesInOrderAndOnlyOkAndCancel)
{
    MorluxOptionsDlg sheet;
    sheet.show();
    EXPECT_EQ(sheet.windowTitle(), "Morlux Tarvik Options");
    ASSERT_EQ(sheet.tabs()->count(), 4);
    const QStringList captions{"Protected Folders", "Options", "Excluded Files", "Dynamic Files"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sheet.tabs()->tabText(i), captions[i]);
    EXPECT_EQ(sheet.tabs()->currentIndex(), 0);
    const QList<QAbstractButton*> buttons = sheet.buttons()->buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(sheet.buttons()->button(QDialogButtonBox::Ok)->text(), "&OK");
    EXPECT_EQ(sheet.buttons()->button(QDialogButtonBox::Cancel)->text(), "Cancel");
    EXPECT_TRUE(sheet.windowFlags() & Qt::WindowMinimizeButtonHint);
    // QIcon has no comparison of its own, so both icons are drawn at the same size and their
    // pixels compared.
    EXPECT_EQ(sheet.windowIcon().pixmap(32).toImage(), trayIconImage().pixmap(32).toImage())
        << "not the product's icon";
}

// The first check shows that the new machine root counts as set up, so the later false comes from
// the deleted store key and from nothing else.
TEST_F(OptionsSheet, WithoutAStoreTheProgramSaysTheSetupIsNotDone)
{
    EXPECT_TRUE(isOptionsDbReady());
    RegistryKey key;
    ASSERT_EQ(key.open(QString::fromLatin1(settings::kStoreIdKey), KeyAllAccess), 0);
    key.deleteTree();
    EXPECT_FALSE(isOptionsDbReady());
}

// Follows one folder from the chooser through the list to its row. The boxes are checked as well:
// a plain addition asks nothing.
TEST_F(OptionsSheet, AFolderAddedThroughTheChooserGetsItsRowWithVolumeAndInode)
{
    const QString data = folder("data");
    MorluxOptionsDlg sheet;
    sheet.show();
    ModalDriver driver;
    driver.choose(data + '/');  // a trailing '/' names the same folder
    sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
    EXPECT_TRUE(driver.refused.isEmpty());
    EXPECT_EQ(listTexts(sheet.folderPage()->list(), true), QStringList{data});
    pressOk(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_TRUE(driver.texts.isEmpty()) << driver.texts.join('|').toStdString();

    // The expected inode is read from the disk independently of the sheet and compared with the
    // row's frn.
    uint64_t inode = 0;
    ASSERT_TRUE(fileIdOf(data, inode));
    const SqlRows rows = OptionsMachine::query(QStringLiteral("SELECT volid, path, frn, selected, full_scan_done FROM dir_includes"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].toString(), volid_);
    EXPECT_EQ(rows[0][1].toString(), stored("data"));
    EXPECT_EQ(rows[0][2].toULongLong(), inode);
    EXPECT_EQ(rows[0][3].toString(), "y");
    // A new folder starts as not yet scanned.
    EXPECT_EQ(rows[0][4].toString(), "n");
}

// The chooser takes a folder only when it is not protected yet; the test
// follows the boxes as they are ticked and unticked.
TEST_F(OptionsSheet, TheChooserFollowsTheTickedBoxes)
{
    const auto [data, inner, link] = protectData();
    MorluxOptionsDlg sheet;
    sheet.show();
    QListWidget* list = sheet.folderPage()->list();
    ASSERT_EQ(listTexts(list), QStringList{data});
    const FolderPage& page = *sheet.folderPage();
    EXPECT_FALSE(page.pathFilter().accept(data));
    EXPECT_FALSE(page.pathFilter().accept(inner));
    // The path goes through the link, so this is data/inner under another name; a comparison of
    // the texts alone would let it pass.
    EXPECT_FALSE(page.pathFilter().accept(link + "/inner"));
    EXPECT_FALSE(page.pathFilter().accept(base_ + "/missing"));
    // The parent of a protected folder is accepted: it holds the folder but does not lie inside
    // it.
    EXPECT_TRUE(page.pathFilter().accept(base_));

    // Nothing is saved between these steps. The filter has to follow the boxes as they stand in
    // the list, not the rows in the database.
    row(list, data)->setCheckState(Qt::Unchecked);
    EXPECT_TRUE(page.pathFilter().accept(inner)) << "the filter kept an unticked folder";
    row(list, data)->setCheckState(Qt::Checked);
    EXPECT_FALSE(page.pathFilter().accept(inner)) << "the filter missed a ticked folder";

    ModalDriver driver;
    // Two folders are queued, and each click below uses up one of them in this order.
    driver.choose(inner);
    driver.choose(link);
    sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
    sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
    EXPECT_EQ(driver.refused, (QStringList{inner, link}));
    EXPECT_EQ(listTexts(list), QStringList{data});
}

// A folder the chooser does not take is refused with the reason, and a chosen
// folder that cannot be added says that nothing was added.
TEST_F(OptionsSheet, AddFolderSaysWhyAFolderIsRefusedOrNothingWasAdded)
{
    const auto [data, inner, link] = protectData();
    MorluxOptionsDlg sheet;
    sheet.show();
    struct Case {
        QString chosen;
        QString reason;
    };
    // Four ways to be refused: inside a protected folder, the same folder through a link, a path
    // that does not exist, and a path on no local drive. For the link, the reason names the link
    // as it was chosen and not the folder behind it.
    const QList<Case> cases = {
        {inner, inner + " is inside the protected folder " + data + "."},
        {link, link + " is protected already."},
        {base_ + "/missing", base_ + "/missing cannot be opened."},
        {QStringLiteral("/proc/self"), "/proc/self is not on a local fixed or removable drive."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.toStdString());
        // A new driver for each case, so that its lists hold the texts and reasons of that case
        // alone.
        ModalDriver driver;
        driver.choose(c.chosen);
        sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
        EXPECT_EQ(driver.refused, QStringList{c.chosen});
        EXPECT_EQ(driver.texts, QStringList{"This folder cannot be added:"});
        EXPECT_EQ(driver.reasons, QStringList{c.reason});
        EXPECT_EQ(listTexts(sheet.folderPage()->list()), QStringList{data});
    }

    // The volume of a chosen folder cannot be identified: nothing is added, and the user is told.
    ModalDriver driver;
    // Called directly, without the chooser, so the filter does not stop the path and the failure
    // is met while the folder is being added.
    sheet.folderPage()->checkOrAddFolder(QStringLiteral("/proc/self"));
    EXPECT_EQ(driver.texts, QStringList{"Nothing was added: the volume of /proc/self could not be identified."});
    EXPECT_EQ(listTexts(sheet.folderPage()->list()), QStringList{data});
}

// The nested-folder rule: what OK leaves in dir_includes.
TEST_F(OptionsSheet, NestedFoldersAreRemovedAfterTheQuestion)
{
    struct Case {
        const char* name;
        const char* childScanned;     // full_scan_done of the child's row
        QMessageBox::StandardButton answer;
        bool accepted;
        QStringList rows;             // after OK, relative to the test folder
    };
    // The rows read as path, selected, scanned. In the first case p/c is stored as "y y" and p is
    // added above it; after OK only "p y n" is left. In the second p/c was not scanned yet and
    // keeps its row beside p. In the third Cancel leaves "p/c y y" and p gets no row.
    const QList<Case> cases = {
        {"scanned child goes", "y", QMessageBox::Ok, true, {"p y n"}},
        {"unscanned child stays", "n", QMessageBox::Ok, true, {"p y n", "p/c y n"}},
        {"cancel saves nothing", "y", QMessageBox::Cancel, false, {"p/c y y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so the rows left by the case before are cleared.
        OptionsMachine::exec("DELETE FROM dir_includes");
        folder("p/c");
        insertRow(stored("p/c"), "y", c.childScanned);
        MorluxOptionsDlg sheet;
        sheet.show();
        ModalDriver driver;
        driver.choose(folder("p"));
        sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
        driver.answer(c.answer);
        pressOk(sheet);
        // The question is expected in all three cases, the one with the unscanned child included.
        // After Cancel a second box follows, which says that the save was not made.
        QStringList expectedTexts{QString::fromLatin1(optionstext::kSubFolders)};
        if (!c.accepted)
            expectedTexts << notSaved();
        EXPECT_EQ(driver.texts, expectedTexts);
        EXPECT_EQ(sheet.result() == QDialog::Accepted, c.accepted);
        QStringList rows;
        // stored("") is the path of the test's folder with its closing slash; cutting off that
        // many characters turns "/<test>/p y n" into "p y n". The loop takes a copy because
        // remove() changes the string.
        for (QString r : OptionsMachine::folderRows())
            rows << r.remove(0, stored("").size());
        EXPECT_EQ(rows, c.rows);
    }
}

// One folder stored under several spellings is kept once, without the
// sub-folder question.
TEST_F(OptionsSheet, OneFolderUnderTwoSpellingsIsKeptOnce)
{
    const QString data = folder("data");
    // This folder has to exist, because the system resolves "other/../data" by going through it.
    folder("other");
    QFile::link(data, base_ + "/link");
    // A trailing slash, a link, and a detour through "..": three spellings that differ as text and
    // lead to the same folder.
    const QList<QStringList> spellings = {
        {"data", "data/"},
        {"data", "link"},
        {"other/../data", "data"},
    };
    for (const QStringList& pair : spellings) {
        SCOPED_TRACE(pair.join(" and ").toStdString());
        OptionsMachine::exec("DELETE FROM dir_includes");
        insertRow(stored(pair[0]), "y", "y");
        insertRow(stored(pair[1]), "y", "y");
        MorluxOptionsDlg sheet;
        sheet.show();
        ModalDriver driver;
        pressOk(sheet);
        EXPECT_TRUE(driver.texts.isEmpty()) << driver.texts.join('|').toStdString();
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
        const QStringList rows = OptionsMachine::folderRows();
        ASSERT_EQ(rows.size(), 1) << rows.join('|').toStdString();
        // Either spelling may be the one that stays, so only the end of the row is checked. It
        // still says scanned, so merging the two rows asks for no new scan.
        EXPECT_TRUE(rows[0].endsWith(" y y")) << rows[0].toStdString();
    }
}

// The row goes from "y y" to "n y" and then to "y n": unticking leaves the scan mark as it was,
// and ticking again clears it. Each step uses a new sheet, so the second one has to read what the
// first one stored.
TEST_F(OptionsSheet, UntickingKeepsTheRowAndTickingScansAgain)
{
    folder("data");
    insertRow(stored("data"), "y", "y");
    {
        MorluxOptionsDlg sheet;
        row(sheet.folderPage()->list(), base_ + "/data")->setCheckState(Qt::Unchecked);
        pressOk(sheet);
    }
    EXPECT_EQ(OptionsMachine::folderRows(), QStringList{stored("data") + " n y"});
    {
        MorluxOptionsDlg sheet;
        QListWidgetItem* item = row(sheet.folderPage()->list(), base_ + "/data");
        // The unticked folder must still be listed, or the user could not tick it again.
        ASSERT_TRUE(item);
        EXPECT_EQ(item->checkState(), Qt::Unchecked);
        item->setCheckState(Qt::Checked);
        pressOk(sheet);
    }
    EXPECT_EQ(OptionsMachine::folderRows(), QStringList{stored("data") + " y n"});
}

// The suggestions come from the homes below the machine root's /home. Nothing is saved here: the
// list is checked just as the sheet was made.
TEST_F(OptionsSheet, UsersDataFoldersAreSuggestedUnticked)
{
    const QString homes = folder("homes");
    folder("homes/bob/Documents");
    folder("homes/bob/Songs");
    folder("homes/alice/Documents");
    folder("homes/alice/Pictures");
    folder("homes/.hidden/Documents");
    // Names Songs as bob's music folder and /etc as his pictures folder. The first is expected in
    // the list; the second lies outside his home and is not.
    writeFileBytes(homes + "/bob/.config/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Songs\"\nXDG_PICTURES_DIR=\"/etc\"\n");
    // The empty folder has to go first, since the link cannot be made over an existing name. The
    // homes then lie on the volume, whose rows the list can show.
    QDir().rmdir(machine_.root.path("/home"));
    ASSERT_TRUE(QFile::link(homes, machine_.root.path("/home")));
    insertRow(stored("homes/alice"), "y", "y");  // alice's folders lie inside a protected one
    MorluxOptionsDlg sheet;
    // What is missing counts too: nothing of .hidden, no /etc, and neither of alice's two folders,
    // because the row for her home already covers them. The paths are those on the volume, not
    // those through the /home link.
    EXPECT_EQ(listTexts(sheet.folderPage()->list()),
              (QStringList{homes + "/alice", homes + "/bob/Documents", homes + "/bob/Songs"}));
    EXPECT_EQ(listTexts(sheet.folderPage()->list(), true), QStringList{homes + "/alice"});
}

// Works on both type pages in one sheet and one save: a type is added and another unticked on
// each, and a repeated type is tried on the first page.
TEST_F(OptionsSheet, TypesAreAddedInLowerCaseAndUntickedTypesLeave)
{
    MorluxOptionsDlg sheet;
    sheet.show();
    // Both pages are opened, because OK would leave the table of an unopened page alone.
    showPage(sheet, 2);
    showPage(sheet, 3);
    ExcludeFilePage& excluded = *sheet.excludePage();
    DynamicFilePage& dynamic = *sheet.dynamicPage();
    // With an empty type field the button is off on the first page and on for the second: the two
    // pages differ in this.
    EXPECT_FALSE(excluded.addButton()->isEnabled());
    EXPECT_TRUE(dynamic.addButton()->isEnabled());

    ModalDriver driver;
    excluded.typeField()->setText(".XYZ");
    EXPECT_TRUE(excluded.addButton()->isEnabled());
    excluded.commentField()->setText("Test files");
    excluded.addButton()->click();
    EXPECT_TRUE(excluded.typeField()->text().isEmpty());
    // The same type in lower case. The first one was typed as .XYZ and is found again, so it was
    // turned to lower case when it was added.
    excluded.typeField()->setText(".xyz");
    excluded.addButton()->click();
    EXPECT_EQ(driver.texts, QStringList{"File type  \" .xyz\"   is already excluded."});
    // After a refusal the text stays for the user to correct; after an addition the field is
    // emptied.
    EXPECT_EQ(excluded.typeField()->text(), ".xyz");
    // A type still in the field is taken along by OK, as the test with .reg below shows, so the
    // refused text is cleared before the save.
    excluded.typeField()->clear();
    const QList<QTreeWidgetItem*> exe = excluded.list()->findItems(".exe", Qt::MatchExactly, 0);
    ASSERT_EQ(exe.size(), 1);
    exe.first()->setCheckState(0, Qt::Unchecked);

    dynamic.typeField()->setText(".Mbox");
    dynamic.addButton()->click();
    // The type to untick is whichever stands first, so the test does not depend on the contents of
    // the standard list. Its name is kept before the save for the check at the end.
    const QList<QTreeWidgetItem*> first = {dynamic.list()->topLevelItem(0)};
    const QString removed = first.first()->text(0);
    first.first()->setCheckState(0, Qt::Unchecked);
    pressOk(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);

    const QStringList excludes = OptionsMachine::typeRows("file_excludes");
    EXPECT_TRUE(excludes.contains(".xyz y"));
    EXPECT_FALSE(excludes.contains(".exe y"));
    const SqlRows comment = OptionsMachine::query("SELECT description FROM file_excludes WHERE suffix='.xyz'");
    ASSERT_EQ(comment.size(), 1u);
    EXPECT_EQ(comment[0][0].toString(), "Test files");
    const QStringList dynamics = OptionsMachine::typeRows("dynamic_file");
    EXPECT_TRUE(dynamics.contains(".mbox y"));
    EXPECT_FALSE(dynamics.contains(removed + " y")) << removed.toStdString();
}

// No page is selected, so the type pages are not opened. The changed .exe row makes the table
// differ from a new one, and a save that wrote the standard types back would show.
TEST_F(OptionsSheet, PagesNeverShownLeaveTheirTablesAlone)
{
    OptionsMachine::exec("UPDATE file_excludes SET selected='n' WHERE suffix='.exe'");
    const QStringList before = OptionsMachine::typeRows("file_excludes");
    MorluxOptionsDlg sheet;
    pressOk(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(OptionsMachine::typeRows("file_excludes"), before);
}

// A DELETE that fails must fail the save: the inserts after it would meet
// the old rows and pass as done while nothing changed.
TEST_F(OptionsSheet, AFailedDeleteFailsTheSave)
{
    // The trigger makes SQLite abort a DELETE on this table with an error, while reads and the
    // other tables go on as usual. The page therefore loads normally and the failure comes during
    // the save.
    ASSERT_TRUE(OptionsMachine::exec(
        "CREATE TRIGGER keep_types BEFORE DELETE ON file_excludes BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    const QStringList before = OptionsMachine::typeRows("file_excludes");
    MorluxOptionsDlg sheet;
    sheet.show();
    showPage(sheet, 2);
    sheet.excludePage()->list()->findItems(".exe", Qt::MatchExactly, 0).first()->setCheckState(0, Qt::Unchecked);
    ModalDriver driver;
    pressOk(sheet);
    EXPECT_EQ(driver.texts, QStringList{notSaved()});
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    // The sheet stays open, so the user's change is not lost with the failed save.
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(OptionsMachine::typeRows("file_excludes"), before);
}

// A list that could not be read is never written back from what was read.
TEST_F(OptionsSheet, APageWhoseListFailedToLoadIsReadOnly)
{
    // The new table has the old name but not the columns the page reads, so the query fails
    // although the table exists. Its one row shows afterwards whether the save touched it.
    ASSERT_TRUE(OptionsMachine::exec("DROP TABLE file_excludes"));
    ASSERT_TRUE(OptionsMachine::exec("CREATE TABLE file_excludes (id INTEGER PRIMARY KEY, kind TEXT)"));
    ASSERT_TRUE(OptionsMachine::exec("INSERT INTO file_excludes (kind) VALUES ('kept')"));
    MorluxOptionsDlg sheet;
    sheet.show();
    showPage(sheet, 2);
    ExcludeFilePage& page = *sheet.excludePage();
    EXPECT_TRUE(page.loadFailed());
    QLabel* notice = page.findChild<QLabel*>("loadFailure");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_FALSE(page.list()->isEnabled());
    EXPECT_FALSE(page.typeField()->isEnabled());
    EXPECT_FALSE(page.addButton()->isEnabled());
    // The failure belongs to one page: the other type page loads, and OK below still succeeds for
    // the sheet as a whole.
    showPage(sheet, 3);
    EXPECT_FALSE(sheet.dynamicPage()->loadFailed());
    pressOk(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    const SqlRows rows = OptionsMachine::query("SELECT kind FROM file_excludes");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].toString(), "kept");
}

// The first values, 5, 0 and 12, are those shown when nothing is stored. After OK each limit is
// checked twice, as the raw registry value and through its read function, so a wrong name or type
// on either side would show.
TEST_F(OptionsSheet, EachLimitIsWrittenToTheRegistry)
{
    MorluxOptionsDlg sheet;
    OptionsPage& page = *sheet.optionsPage();
    EXPECT_EQ(page.maxVersions()->value(), 5);
    EXPECT_EQ(page.retentionDays()->value(), 0);
    EXPECT_EQ(page.vssInterval()->value(), 12);
    page.maxVersions()->setValue(9);
    page.retentionDays()->setValue(30);
    page.vssInterval()->setValue(6);
    pressOk(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(OptionsMachine::setting("MAX_VERSIONS").dword(), 9u);
    EXPECT_EQ(OptionsMachine::setting("RETENTION_DAYS").dword(), 30u);
    EXPECT_EQ(OptionsMachine::setting("VSS_INTERVAL").dword(), 6u);
    EXPECT_EQ(readMaxVersions(), 9);
    EXPECT_EQ(readRetentionDays(), 30);
    EXPECT_EQ(readVssInterval(), 6);
}

// The three answers run against the same stored value of 4. Yes has to come last, because it
// replaces that value, while after No and Cancel the next sheet starts from 4 again.
TEST_F(OptionsSheet, ZeroVersionsIsWrittenOnlyAfterYes)
{
    writeMaxVersions(4);
    for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Cancel, QMessageBox::Yes}) {
        MorluxOptionsDlg sheet;
        sheet.show();
        sheet.optionsPage()->maxVersions()->setValue(0);
        // A second limit is changed as well, so that the test sees whether a refused question
        // holds back the other fields too.
        sheet.optionsPage()->retentionDays()->setValue(11);
        ModalDriver driver;
        driver.answer(answer);
        pressOk(sheet);
        ASSERT_FALSE(driver.texts.isEmpty());
        EXPECT_EQ(driver.texts.first(), QString::fromLatin1(optionstext::kZeroVersions));
        if (answer == QMessageBox::Yes) {
            EXPECT_EQ(sheet.result(), QDialog::Accepted);
            EXPECT_EQ(readMaxVersions(), 0);
            EXPECT_EQ(readRetentionDays(), 11);
        } else {
            // Two boxes come after No or Cancel, the question and the notice. Only the first has a
            // queued answer.
            EXPECT_EQ(driver.texts, (QStringList{QString::fromLatin1(optionstext::kZeroVersions), notSaved()}));
            EXPECT_TRUE(sheet.isVisible());
            EXPECT_EQ(readMaxVersions(), 4);
            EXPECT_EQ(readRetentionDays(), 0);
        }
    }
}

// The limits are written last: when one cannot be written, the folders and
// types written before it in the same save are rolled back and the limits
// written before it are put back, and the box says nothing was saved and why.
TEST_F(OptionsSheet, AFailedRegistryWriteSavesNothingAndTheSheetStaysOpen)
{
    // Makes sure that the value exists, so that there is a file for the loop below to find.
    writeRetentionDays(3);
    const QString data = folder("data");
    const QStringList types = OptionsMachine::typeRows("file_excludes");
    // A folder where the value's file goes: the value cannot be replaced.
    const QString keyFolder = platform::registryHivePath(platform::RegistryHive::LocalMachine) + "/SOFTWARE/MorluxTarvik";
    QString valueFile;
    // The file is found by its contents and not by a guessed name: it is the one in the key's
    // folder that mentions RETENTION_DAYS.
    for (const QFileInfo& entry : QDir(keyFolder).entryInfoList(QDir::Files))
        if (readFileBytes(entry.filePath()).contains("RETENTION_DAYS"))
            valueFile = entry.filePath();
    ASSERT_FALSE(valueFile.isEmpty()) << keyFolder.toStdString();
    ASSERT_TRUE(QFile::remove(valueFile));
    // The folder gets something inside it because an empty one could be removed or replaced. The
    // way is blocked for root as well, which a change of permissions would not achieve.
    ASSERT_TRUE(QDir().mkpath(valueFile + "/blocker"));

    MorluxOptionsDlg sheet;
    sheet.show();
    showPage(sheet, 2);
    sheet.folderPage()->checkOrAddFolder(data);
    // Typed but not added with the button: OK takes a type that is still in the field, as the last
    // part of the test shows.
    sheet.excludePage()->typeField()->setText(".reg");
    // This limit was not stored before. Putting it back therefore means that the value has to be
    // gone again and not set to some number, which is what isDword() checks below.
    sheet.optionsPage()->maxVersions()->setValue(7);
    sheet.optionsPage()->retentionDays()->setValue(40);
    ModalDriver driver;
    pressOk(sheet);
    ASSERT_EQ(driver.texts, QStringList{notSaved()});
    EXPECT_EQ(driver.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
    EXPECT_TRUE(driver.reasons[0].startsWith("Nothing was saved.\nThe limits could not be written to the settings (error"))
        << driver.reasons[0].toStdString();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    EXPECT_TRUE(OptionsMachine::folderRows().isEmpty());
    EXPECT_EQ(OptionsMachine::typeRows("file_excludes"), types);
    EXPECT_FALSE(OptionsMachine::setting("MAX_VERSIONS").isDword()) << "the limit written before was not put back";

    // Once the value can be written the same sheet saves everything.
    ASSERT_TRUE(QDir(valueFile).removeRecursively());
    // The sheet was not touched since the failure, so the folder, the type and both limits come
    // from what it kept. For this the failed save must leave its lists and fields as they were.
    pressOk(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(OptionsMachine::folderRows(), QStringList{stored("data") + " y n"});
    EXPECT_TRUE(OptionsMachine::typeRows("file_excludes").contains(".reg y"));
    EXPECT_EQ(readMaxVersions(), 7);
    EXPECT_EQ(readRetentionDays(), 40);
}

// Every question comes before anything is written: an answer other than
// yes to any of them leaves the folders, the types and the limits as they
// were, and the box says that nothing was saved and why.
TEST_F(OptionsSheet, AnAnswerOtherThanYesSavesNothingOfAnyPage)
{
    using B = QMessageBox;
    struct Case {
        const char* name;
        bool nested;        // the added folder holds a protected one
        bool zeroVersions;
        QList<B::StandardButton> answers;
        QStringList questions;
        const char* reason;
    };
    const QString subFolders = QString::fromLatin1(optionstext::kSubFolders);
    const QString zero = QString::fromLatin1(optionstext::kZeroVersions);
    // In the last case OK to the first question leads on to the second, where No stops the save.
    // The box then gives the reason of the question that was declined, here the 0 versions, and
    // not of the one that was agreed to.
    const QList<Case> cases = {
        {"0 versions, No", false, true, {B::No}, {zero}, optionstext::kZeroVersionsDeclined},
        {"0 versions, Cancel", false, true, {B::Cancel}, {zero}, optionstext::kZeroVersionsDeclined},
        {"sub folders, Cancel", true, true, {B::Cancel}, {subFolders}, optionstext::kSubFoldersDeclined},
        {"sub folders OK, 0 versions No", true, true, {B::Ok, B::No}, {subFolders, zero},
         optionstext::kZeroVersionsDeclined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionsMachine::exec("DELETE FROM dir_includes");
        writeMaxVersions(4);
        // The scanned child gives the added folder p something to replace. Without it the
        // sub-folder question does not come, and the queued answers would no longer match the
        // boxes.
        if (c.nested)
            insertRow(stored("p/c"), "y", "y");
        folder("p/c");
        const QStringList rows = OptionsMachine::folderRows();
        const QStringList types = OptionsMachine::typeRows("file_excludes");

        MorluxOptionsDlg sheet;
        sheet.show();
        showPage(sheet, 2);
        ModalDriver driver;
        driver.choose(folder("p"));
        sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
        // Makes sure that the folder is really ticked. If it were not, unchanged rows at the end
        // would prove nothing.
        ASSERT_TRUE(listTexts(sheet.folderPage()->list(), true).contains(folder("p")));
        // Each part of the sheet now holds a change, so the checks below can tell if one of them
        // was written in spite of the answer.
        sheet.excludePage()->typeField()->setText(".new");
        if (c.zeroVersions)
            sheet.optionsPage()->maxVersions()->setValue(0);
        sheet.optionsPage()->retentionDays()->setValue(11);
        for (B::StandardButton answer : c.answers)
            driver.answer(answer);
        pressOk(sheet);
        // The boxes must come in exactly this order, with the notice last and shown once, whatever
        // the number of questions before it.
        EXPECT_EQ(driver.texts, c.questions + QStringList{notSaved()});
        // The last reason is taken because the questions come through the same driver and are
        // recorded before it.
        EXPECT_EQ(driver.reasons.last().toStdString(),
                  std::string(optionstext::kNothingSaved) + '\n' + c.reason);
        EXPECT_TRUE(sheet.isVisible());
        EXPECT_EQ(OptionsMachine::folderRows(), rows);
        EXPECT_EQ(OptionsMachine::typeRows("file_excludes"), types);
        EXPECT_EQ(readMaxVersions(), 4);
        EXPECT_EQ(readRetentionDays(), 0);
    }
}

// The limits stay within what a user means: versions 0 to 10,000, days 0 to
// 36,500, hours 1 to 8,760; the fields take nothing beyond.
TEST_F(OptionsSheet, LimitsAreBounded)
{
    MorluxOptionsDlg sheet;
    sheet.show();
    showPage(sheet, 1);
    OptionsPage& page = *sheet.optionsPage();
    struct Row {
        QSpinBox* field;
        int minimum;
        int maximum;
        const char* tip;
    };
    // Each row pairs a field with its bounds and the tooltip that tells the user about them, so a
    // bound changed in one place alone fails here.
    for (const Row& row : {Row{page.maxVersions(), 0, 10000, "From 0 to 10,000."},
                           Row{page.retentionDays(), 0, 36500, "From 0 to 36,500."},
                           Row{page.vssInterval(), 1, 8760, "From 1 to 8,760."}}) {
        SCOPED_TRACE(row.field->objectName().toStdString());
        EXPECT_EQ(row.field->minimum(), row.minimum);
        EXPECT_EQ(row.field->maximum(), row.maximum);
        EXPECT_EQ(row.field->toolTip().toStdString(), row.tip);
        row.field->setFocus();
        // With the old text selected the digits replace it instead of being added to it.
        row.field->selectAll();
        // Eight digits, beyond the maximum of each field. Where the field stops taking them is
        // left open, so the value is only checked to lie within the bounds.
        QTest::keyClicks(row.field, "99999999");
        QTest::keyClick(row.field, Qt::Key_Return);
        EXPECT_LE(row.field->value(), row.maximum);
        EXPECT_GE(row.field->value(), row.minimum);
    }
    // setValue() goes to the nearest bound: 0 hours becomes 1.
    page.vssInterval()->setValue(0);
    EXPECT_EQ(page.vssInterval()->value(), 1);
}

// A value stored outside the bounds (by another program) is shown at the
// nearest bound with a note, and is written back as it was unless its field
// is changed: nothing is lost without the user's doing.
TEST_F(OptionsSheet, AStoredLimitOutsideTheBoundsIsKeptUnlessChanged)
{
    // One value above its maximum, one below its minimum and one above again: 50000 is shown as
    // 10000, -5 as 0 and 9000 as 8760.
    writeMaxVersions(50000);
    writeRetentionDays(-5);
    writeVssInterval(9000);
    {
        MorluxOptionsDlg sheet;
        sheet.show();
        showPage(sheet, 1);
        OptionsPage& page = *sheet.optionsPage();
        EXPECT_EQ(page.maxVersions()->value(), 10000);
        EXPECT_EQ(page.retentionDays()->value(), 0);
        EXPECT_EQ(page.vssInterval()->value(), 8760);
        for (const char* note : {"maxVersionsKept", "retentionDaysKept", "vssIntervalKept"}) {
            auto* label = page.findChild<QLabel*>(note);
            ASSERT_TRUE(label) << note;
            EXPECT_TRUE(label->isVisible()) << note;
        }
        EXPECT_EQ(page.findChild<QLabel*>("maxVersionsKept")->text().toStdString(),
                  "The stored value 50000 is outside 0 to 10,000; it is kept unless you change this field.");
        ModalDriver driver;
        // OK without a change. The fields show the bounds, so a save that simply wrote the fields
        // would store 10000, 0 and 8760 over the old values.
        pressOk(sheet);
        EXPECT_TRUE(driver.texts.isEmpty()) << driver.texts.join('|').toStdString();
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
    }
    EXPECT_EQ(OptionsMachine::setting("MAX_VERSIONS").dword(), 50000u);
    EXPECT_EQ(readRetentionDays(), -5);
    EXPECT_EQ(OptionsMachine::setting("VSS_INTERVAL").dword(), 9000u);
    {
        // A second sheet shows that this holds field by field: the changed limit becomes 20 and
        // its note disappears, while the other two keep their notes and their stored values.
        MorluxOptionsDlg sheet;
        sheet.show();
        showPage(sheet, 1);
        sheet.optionsPage()->maxVersions()->setValue(20);
        EXPECT_FALSE(sheet.optionsPage()->findChild<QLabel*>("maxVersionsKept")->isVisible());
        EXPECT_TRUE(sheet.optionsPage()->findChild<QLabel*>("vssIntervalKept")->isVisible());
        pressOk(sheet);
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
    }
    EXPECT_EQ(readMaxVersions(), 20);
    EXPECT_EQ(readRetentionDays(), -5);
    EXPECT_EQ(readVssInterval(), 9000);
}

// Another process holds the options database's write lock: OK says the
// changes are not saved, and nothing changes.
TEST_F(OptionsSheet, ALockedDatabaseChangesNothing)
{
    folder("data");
    insertRow(stored("data"), "y", "y");
    const QStringList folders = OptionsMachine::folderRows();
    const QStringList types = OptionsMachine::typeRows("file_excludes");
    MorluxOptionsDlg sheet;
    sheet.show();
    showPage(sheet, 2);
    row(sheet.folderPage()->list(), base_ + "/data")->setCheckState(Qt::Unchecked);
    sheet.optionsPage()->maxVersions()->setValue(8);
    sheet.excludePage()->typeField()->setText(".lck");
    // The sheet now has a change for each place it saves to: an unticked folder, a limit and a new
    // type.
    sheet.excludePage()->addButton()->click();

    LockHolder holder;
    // The lock is taken after the sheet has read its lists, so it is the save that meets it and
    // not the loading.
    ASSERT_TRUE(holder.lock(optionsDbPath())) << "sqlite3 did not take the lock";
    ModalDriver driver;
    pressOk(sheet);
    EXPECT_EQ(driver.texts, QStringList{notSaved()});
    EXPECT_EQ(driver.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
    EXPECT_TRUE(sheet.isVisible());
    // Released before the tables are read back, so that the lock cannot disturb the comparison.
    holder.release();
    EXPECT_EQ(OptionsMachine::folderRows(), folders);
    EXPECT_EQ(OptionsMachine::typeRows("file_excludes"), types);
    // No limit may have been written either, although the registry itself was not locked.
    EXPECT_FALSE(OptionsMachine::setting("MAX_VERSIONS").isDword());

    // Once the lock is gone the same sheet saves everything.
    pressOk(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(OptionsMachine::folderRows(), QStringList{stored("data") + " n y"});
    EXPECT_TRUE(OptionsMachine::typeRows("file_excludes").contains(".lck y"));
    EXPECT_EQ(readMaxVersions(), 8);
}

// The row names a volume that is not attached, as with a drive that was unplugged. It has to
// survive a save made from a list that does not show it, so a save must not clear the whole table.
TEST_F(OptionsSheet, RowsOfVolumesNotAttachedAreNeitherShownNorTouched)
{
    const QString absent = QStringLiteral("00000000_0000_0000_0000_000000000000");
    ASSERT_TRUE(OptionsMachine::exec("INSERT INTO dir_includes (volid, path, frn) VALUES (?, '/away', 3)", {absent}));
    MorluxOptionsDlg sheet;
    EXPECT_EQ(sheet.folderPage()->list()->count(), 0);
    pressOk(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    // The insert gave neither selected nor full_scan_done, so "y n" are the defaults of the
    // columns.
    EXPECT_EQ(OptionsMachine::folderRows(), QStringList{"/away y n"});
}

// A ticked folder removed from the disk before OK cannot be protected: the
// save fails and says so, and no row is made for it.
TEST_F(OptionsSheet, AFolderGoneBeforeOkFailsTheSave)
{
    const QString gone = folder("gone");
    MorluxOptionsDlg sheet;
    sheet.show();
    sheet.folderPage()->checkOrAddFolder(gone);
    ASSERT_EQ(listTexts(sheet.folderPage()->list(), true), QStringList{gone});
    // Removed after it was ticked, so the list still shows a folder that the disk no longer has.
    // rmdir succeeds because the folder is empty.
    ASSERT_TRUE(QDir().rmdir(gone));
    ModalDriver driver;
    pressOk(sheet);
    EXPECT_EQ(driver.texts, QStringList{notSaved()});
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_TRUE(OptionsMachine::folderRows().isEmpty());
}

// The program runs as root: its chooser must not be the way to rename or
// delete a folder only root may change, nor to make one.
TEST_F(OptionsSheet, AsRootTheChooserRenamesDeletesAndMakesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the chooser is changed only for root";
    const QString keep = folder("rootonly/keep");
    const QString other = folder("rootonly/other");
    writeFileBytes(keep + "/content.txt", "root's own");
    writeFileBytes(other + "/content.txt", "root's too");
    // Mode 0700 gives the folder to its owner, here root, and shuts out other users, so a change
    // made through the chooser would be one that they could not make themselves.
    ASSERT_EQ(::chmod(QFile::encodeName(base_ + "/rootonly").constData(), 0700), 0);
    MorluxOptionsDlg sheet;
    sheet.show();
    // Empty until the attempt has been made. It also tells later ticks that the work is done, and
    // the test that the chooser came up.
    std::optional<choosertest::ChooserChanges> changes;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* chooser = qobject_cast<CFolderDialog*>(QApplication::activeModalWidget());
        if (!chooser || changes)
            return;
        // The chooser must stand in the parent folder for the attempt, so that the two folders to
        // be renamed and deleted are among its entries.
        chooser->setDirectory(base_ + "/rootonly");
        changes = choosertest::tryToChangeFolders(*chooser, other, "renamed", keep);
        chooser->reject();
    });
    driver.start(20);
    // Returns when the timer above has rejected the chooser, so the results can be read on the
    // next line.
    sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
    ASSERT_TRUE(changes.has_value());
    EXPECT_FALSE(changes->offersNewFolder);
    EXPECT_FALSE(changes->offersRename);
    EXPECT_FALSE(changes->offersDelete);
    EXPECT_FALSE(changes->renamed);
    EXPECT_FALSE(changes->deleted);
    // The files are read from the disk as well, so the test does not rely only on what the helper
    // reports: both folders must still be there under their old names with their contents.
    EXPECT_EQ(readFileBytes(keep + "/content.txt"), "root's own");
    EXPECT_EQ(readFileBytes(other + "/content.txt"), "root's too");
}
