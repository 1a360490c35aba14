// The folder context-menu extension in this process, through the kit: the
// menus it builds, the folders it refuses, and the rows it writes on a real
// options database on a loop-mounted volume.

#include "context_menu/CMorluxCtxMenuExt.h"
#include "context_menu/ProtectedFolderRows.h"
#include "context_menu/ProtectionTarget.h"
#include "tests/context_menu/CtxMenuTestSupport.h"
#include "tests/support/TestUser.h"

#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ctxtest;
using namespace platform;

namespace {

// Records what each dialog says instead of showing it.
class RecordingSite : public IContextMenuSite {
public:
    // 0 stands for no owner, as there is no file browser window here.
    WindowHandle ownerWindow() override { return 0; }
    // Never runs the dialog, so no event loop waits for a click. Message boxes are noted by their
    // text, other dialogs by their window title.
    int runModal(QDialog& dialog) override
    {
        if (auto* box = qobject_cast<QMessageBox*>(&dialog))
            messages << box->text();
        else
            messages << dialog.windowTitle();
        return QDialog::Rejected;
    }

    // In the order the dialogs came; the tests compare the whole list, so an extra message fails
    // them too.
    QStringList messages;
};

// The extension is given the address of the site, so the site has to outlive the returned
// reference.
Ref<CContextMenuExtension> extensionFor(const QStringList& paths, IContextMenuSite& site)
{
    Ref<CContextMenuExtension> extension = makeRef<CMorluxCtxMenuExt>();
    extension->Initialize(paths, &site);
    return extension;
}

// "-" for a separator, "+verb" enabled, "xverb" grayed.
QString menuText(CContextMenuExtension& extension)
{
    QStringList entries;
    // Kept in a local so that the entries stay alive while the loop walks them. A menu without
    // entries gives an empty text.
    const Menu menu = extension.menu();
    for (const Menu::Entry& entry : menu.entries())
        entries << (entry.isSeparator() ? QStringLiteral("-") : (entry.enabled ? "+" : "x") + entry.verb);
    return entries.join('|');
}

// These texts are compared letter by letter, so quotes and spaces count.
QString added(const QString& folder) { return QStringLiteral("Folder\" %1\" is added to Tarvik protection.").arg(folder); }
QString failed(const QString& folder) { return QStringLiteral("Failed to add \"%1\" to Tarvik protection.").arg(folder); }

const QString kAdd = QStringLiteral("Add to Tarvik Protection");

// Holds the options database's write lock from another connection.
class WriteLock {
public:
    WriteLock()
    {
        db_.open(optionsDbPath());
        // BEGIN IMMEDIATE takes the write lock at once, without a write, so other connections find
        // the database busy. A failure shows in held(), which the tests assert.
        held_ = execOnce(db_, QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~WriteLock() { release(); }
    bool held() const { return held_; }
    void release()
    {
        // The exchange lets release run twice, from a test's callback and again from the
        // destructor, with one ROLLBACK.
        if (std::exchange(held_, false))
            execOnce(db_, QStringLiteral("ROLLBACK"));
    }

private:
    DbConnection db_;
    bool held_ = false;
};

}  // namespace

TEST(ContextMenuExtension, MenusOfFoldersAndOfTheBrowserRoot)
{
    CtxMachine machine;
    SKIP_UNLESS_VOLUME(machine.volume);
    RecordingSite site;
    const QString one = machine.folder("one");
    const QString two = machine.folder("two");
    struct Case {
        QStringList paths;
        QString menu;
    };
    // One folder can be added, two at once get a grayed entry, and an empty list of paths stands
    // for the browser root.
    const Case cases[] = {
        {{one}, "-|+Add to Tarvik Protection|+Tarvik Folders and Options|-"},
        {{one, two}, "-|xAdd to Tarvik Protection|+Tarvik Folders and Options|-"},
        {{}, "-|-|+Tarvik Folders and Options|+Tarvik Settings|-|+About Tarvik"},
    };
    for (const Case& c : cases) {
        const Ref<CContextMenuExtension> extension = extensionFor(c.paths, site);
        EXPECT_EQ(menuText(*extension), c.menu) << c.paths.join(',').toStdString();
    }
    // A grayed entry cannot be run: nothing is written and nothing is said.
    EXPECT_FALSE(extensionFor({one, two}, site)->invokeVerb(kAdd));
    EXPECT_TRUE(CtxMachine::folderRows().isEmpty());
    EXPECT_TRUE(site.messages.isEmpty());
}

TEST(ContextMenuExtension, AUserWhoIsNoAdministratorHasOnlyAboutEnabled)
{
    CtxMachine machine;
    SKIP_UNLESS_VOLUME(machine.volume);
    TestUser user;
    SKIP_UNLESS_USER(user);
    const QString folder = machine.folder("theirs");
    TestUser::letThrough(folder);
    // The answers travel through a file and are checked back here, after the code that runs as the
    // other user has ended.
    const QString answers = machine.volume.mountPoint() + "/menus.txt";
    // Created beforehand and opened to others for writing, so the user does not need the right to
    // create files on the volume.
    writeFileBytes(answers, {});
    QFile::setPermissions(answers, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::WriteOther);
    const int exitCode = user.run([&] {
        RecordingSite site;
        QFile out(answers);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
            return 1;
        out.write((menuText(*extensionFor({folder}, site)) + '\n').toUtf8());
        // The # keeps the line recognisable when the refusal is empty.
        out.write(("#" + protectionRefusal(folder) + "\n").toUtf8());
        out.write((menuText(*extensionFor({}, site)) + '\n').toUtf8());
        return 0;
    });
    ASSERT_EQ(exitCode, 0);
    const QStringList menus = QString::fromUtf8(readFileBytes(answers)).split('\n');
    // Three lines were written; the fourth part is the empty text after the last line break.
    ASSERT_EQ(menus.size(), 4);
    // Checked before the skip below, because the browser root's menu does not depend on the
    // volume's id.
    EXPECT_EQ(menus[2], "-|-|xTarvik Folders and Options|xTarvik Settings|-|+About Tarvik");
    // Without udev's links only root can read a volume's id from its device.
    if (menus[1] == "#its volume has no id")
        GTEST_SKIP() << "the test volume's id cannot be read by other users here: the folder menu was not checked";
    // A bare # means that the folder itself is not refused, so the grayed entries come from the
    // user's missing rights.
    EXPECT_EQ(menus[1], "#");
    EXPECT_EQ(menus[0], "-|xAdd to Tarvik Protection|xTarvik Folders and Options|-");
}

TEST(ContextMenuExtension, FoldersThatCannotBeProtectedGetNoEntryAndNoRow)
{
    CtxMachine machine;
    SKIP_UNLESS_VOLUME(machine.volume);
    const QString real = machine.folder("real");
    const QString link = machine.volume.mountPoint() + "/link";
    ASSERT_TRUE(QFile::link(real, link));
    // Creates real/inner and then rewrites its path: the same folder, but with a link in the
    // middle of the path instead of at its end.
    const QString throughLink = machine.folder("real/inner").replace("/real/", "/link/");
    // The machine root lies on the test volume, so this path is refused for being in the data
    // folder and not for its filesystem.
    const QString dataChild = machine.root->path("/var/lib/Morlux/Tarvik/dbs");
    // /dev/shm is held in memory, which gives a folder on a filesystem of another kind.
    QTemporaryDir memory(QStringLiteral("/dev/shm/ctx-menu-XXXXXX"));
    ASSERT_TRUE(memory.isValid());
    struct Case {
        const char* what;
        QString path;
    };
    const Case cases[] = {
        {"a link to a folder", link},
        {"a folder reached through a link", throughLink},
        {"inside the data folder", dataChild},
        {"on a filesystem that is not protected", memory.path()},
        {"a folder that does not exist", machine.volume.mountPoint() + "/missing"},
    };
    for (const Case& c : cases) {
        // A new site for each case, so its list must hold exactly the one message of the direct
        // call below.
        RecordingSite site;
        const Ref<CContextMenuExtension> extension = extensionFor({c.path}, site);
        EXPECT_EQ(menuText(*extension), QString()) << c.what;
        EXPECT_FALSE(extension->invokeVerb(kAdd)) << c.what;
        // Run the command directly, as a caller that skips the menu would.
        Menu::Entry entry;
        entry.caption = entry.verb = kAdd;
        extension->RunMenuCommand(entry);
        // The command checks the folder again by itself and reports the failure. The invokeVerb
        // call before it found no entry and said nothing.
        EXPECT_EQ(site.messages, QStringList{failed(c.path)}) << c.what;
        EXPECT_TRUE(CtxMachine::folderRows().isEmpty()) << c.what << ": " << CtxMachine::folderRows().join(',').toStdString();
    }
}

TEST(ContextMenuExtension, AddsSelectsAgainAndKnowsWhatIsProtected)
{
    CtxMachine machine;
    SKIP_UNLESS_VOLUME(machine.volume);
    const QString docs = machine.folder("docs");
    const QString inner = machine.folder("docs/inner");
    const QString old = machine.folder("old");
    RecordingSite site;

    ASSERT_TRUE(extensionFor({docs}, site)->invokeVerb(kAdd));
    // A row reads as path, selected, full_scan_done: docs is selected and its full scan is still
    // to come.
    EXPECT_EQ(CtxMachine::folderRows(), QStringList{"/docs y n"});
    // Already protected: itself, and a folder inside it; nothing is written.
    CtxMachine::exec(QStringLiteral("UPDATE dir_includes SET full_scan_done='y'"));
    // invokeVerb is true because the command ran, not because a row was added.
    ASSERT_TRUE(extensionFor({docs}, site)->invokeVerb(kAdd));
    ASSERT_TRUE(extensionFor({inner}, site)->invokeVerb(kAdd));
    // The 'y' set above survives, so adding a protected folder again does not start another full
    // scan.
    EXPECT_EQ(CtxMachine::folderRows(), QStringList{"/docs y y"});
    // Unchecked once: selected again and scanned in full, never a second row.
    CtxMachine::exec(QStringLiteral("INSERT INTO dir_includes (volid, path, frn, selected, full_scan_done) "
                                    "SELECT volid, '/old', 1, 'n', 'y' FROM dir_includes"));
    // The trailing slash has to be dropped before the comparison, or /old would get a second row.
    // The message below shows the path without it too.
    ASSERT_TRUE(extensionFor({old + "/"}, site)->invokeVerb(kAdd));
    EXPECT_EQ(CtxMachine::folderRows(), (QStringList{"/docs y y", "/old y n"}));
    const QString already = QStringLiteral("Folder \"%1\"  is already under Tarvik protection.");
    EXPECT_EQ(site.messages, (QStringList{added(docs), already.arg(docs), already.arg(inner), added(old)}));
}

TEST(ContextMenuExtension, AParentReplacesTheProtectedFoldersInsideItInOneTransaction)
{
    CtxMachine machine;
    SKIP_UNLESS_VOLUME(machine.volume);
    const QString work = machine.folder("work");
    const QString a = machine.folder("work/a");
    const QString b = machine.folder("work/b/deep");
    // work2 starts with the same letters as work but does not lie inside it, so a plain prefix
    // comparison would remove its row by mistake.
    machine.folder("work2");
    machine.folder("other");
    RecordingSite site;
    for (const QString& folder : {a, b, machine.folder("work2"), machine.folder("other")})
        ASSERT_TRUE(extensionFor({folder}, site)->invokeVerb(kAdd));
    // A nested row that is no longer selected has to go as well when the parent takes over.
    CtxMachine::exec(QStringLiteral("UPDATE dir_includes SET selected='n' WHERE path='/work/a'"));
    const QStringList before = CtxMachine::folderRows();
    ASSERT_EQ(before, (QStringList{"/other y n", "/work/a n n", "/work/b/deep y n", "/work2 y n"}));

    // The new row cannot be written: the nested rows stay with it.
    CtxMachine::exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON dir_includes "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // Drops the messages of the four folders added above, so that the failure stands alone.
    site.messages.clear();
    ASSERT_TRUE(extensionFor({work}, site)->invokeVerb(kAdd));
    EXPECT_EQ(site.messages, QStringList{failed(work)});
    // The nested rows are removed in the same transaction as the insert, so the refused insert
    // brings them back.
    EXPECT_EQ(CtxMachine::folderRows(), before);

    CtxMachine::exec(QStringLiteral("DROP TRIGGER refuse"));
    ASSERT_TRUE(extensionFor({work}, site)->invokeVerb(kAdd));
    EXPECT_EQ(CtxMachine::folderRows(), (QStringList{"/other y n", "/work y n", "/work2 y n"}));
}

TEST(ContextMenuExtension, BusyDatabaseIsRetriedWithGrowingPausesThenTheUserIsTold)
{
    CtxMachine machine;
    SKIP_UNLESS_VOLUME(machine.volume);
    const QString later = machine.folder("later");
    const QString never = machine.folder("never");

    // Released while the writer pauses: the folder is added.
    {
        WriteLock lock;
        ASSERT_TRUE(lock.held());
        std::vector<int> pauses;
        RowWriteRetry retry;
        // Takes the place of the real pause: it notes each length and frees the lock during the
        // second one, so the third attempt finds the database free.
        retry.sleep = [&](std::chrono::milliseconds pause) {
            pauses.push_back(static_cast<int>(pause.count()));
            if (pauses.size() == 2)
                lock.release();
            std::this_thread::sleep_for(pause);
        };
        DbConnection db;
        ASSERT_TRUE(openOptionsDb(db, false));
        EXPECT_TRUE(addProtectedFolderWithRetry(db, later, retry));
        // Two pauses mean three attempts, and the pause doubles from 50 to 100 ms.
        EXPECT_EQ(pauses, (std::vector<int>{50, 100}));
    }
    // Never released: five attempts with growing pauses, then the user hears of it.
    {
        WriteLock lock;
        ASSERT_TRUE(lock.held());
        RecordingSite site;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(extensionFor({never}, site)->invokeVerb(kAdd));
        const auto waited = std::chrono::steady_clock::now() - start;
        // Five attempts have four pauses between them, 750 ms together. This is a lower bound,
        // since a sleep may last longer.
        EXPECT_GE(waited, std::chrono::milliseconds(50 + 100 + 200 + 400));
        EXPECT_EQ(site.messages, QStringList{failed(never)});
    }
    // A failure that is not a busy database is not retried.
    CtxMachine::exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON dir_includes "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    std::vector<int> pauses;
    RowWriteRetry retry;
    // Notes the pause without sleeping; the list must stay empty, because the trigger's refusal is
    // not a busy database.
    retry.sleep = [&](std::chrono::milliseconds pause) { pauses.push_back(static_cast<int>(pause.count())); };
    DbConnection db;
    ASSERT_TRUE(openOptionsDb(db, false));
    EXPECT_FALSE(addProtectedFolderWithRetry(db, never, retry));
    EXPECT_TRUE(pauses.empty());
    // Neither failure left a row for the second folder; the one row comes from the first part.
    EXPECT_EQ(CtxMachine::folderRows(), QStringList{"/later y n"});
}
