/*
 * Drives the restore browser against a catalog, an options database and a folder store that the
 * fixtures build themselves. addVersion stores a file's content and records it in the catalog; the
 * tests then invoke verbs on folder objects, or run the command-line host, and compare the disk,
 * the message boxes, the log and the pause and resume commands sent to the service. Order matters:
 * a file must exist when its version is recorded, because digest, size and attributes are read
 * from disk, and only afterwards is it deleted or changed. Derived fixtures replace the plain
 * folder with a loop volume or add an unprivileged user, a folder tree or a desktop user. The
 * engine and its pause flag are shared by the whole process, so SetUp resets both.
 */
#include "catalog/PendingDatabase.h"
#include "catalog/SQLiteCatalog.h"
#include "foundation/CommandPipe.h"
#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "shellkit/ItemIdFrame.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/ObjectDigest.h"
#include "platform/CommandSocket.h"
#include "restore_browser/CMessageBoxDialog.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/CmdClient.h"
#include "restore_browser/NseAdmin.h"
#include "restore_browser/NseEngine.h"
#include "restore_browser/NseStrings.h"
#include "restore_browser/RestoreRun.h"
#include "restore_browser/TempCopies.h"
#include "restore_browser/ViewOptions.h"
#include "storage/FileStore.h"
#include "storage/StoreLayout.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TemporaryAccounts.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtEndian>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sys/stat.h>
#include <thread>

using namespace platform;

// Google Test looks for PrintTo in the namespace of the argument's type, so these overloads stand
// where Qt declares its types. A failed comparison then prints the text itself.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) { *os << list.join('|').toStdString(); }
QT_END_NAMESPACE

namespace {

// Written with underscores because the id becomes part of table names such as dentry_ and file_
// followed by the id. LoopBrowseFixture turns them into hyphens for the id of the filesystem.
const QString kVolid = QStringLiteral("0e7c1d2a_3b4c_4d5e_8f60_71829304a5b6");
const QString kStoreId = QStringLiteral("0123456789abcdef0123456789abcdef");

int64_t inodeOf(const QString& path)
{
    // The result of fileIdOf is not looked at: a path for which it sets nothing gives 0.
    uint64_t frn = 0;
    fileIdOf(path, frn);
    return static_cast<int64_t>(frn);
}

// Records the commands the service's socket receives.
class CommandRecorder {
public:
    CommandRecorder()
    {
        // A failed listen does not stop the constructor. It shows only through listening(), so a
        // test that depends on the commands should ask for it first.
        listening_ = server_.listen(commandPipePath().toStdString(), 0600, std::nullopt) == 0;
        // Started in the constructor's body, when the server, the mutex and the list the thread
        // uses have all been constructed.
        thread_ = std::thread([this] {
            while (!stop_) {
                int error = 0;
                // accept comes back without a connection when its wait runs out, so the loop
                // regularly looks at stop_ again instead of blocking for good.
                std::optional<SocketConnection> connection = server_.accept(50, &error);
                if (!connection)
                    continue;
                // Every command of the connection, until the client closes
                // it, however long a run keeps it open.
                QByteArray bytes;
                while (!stop_) {
                    bool closed = false;
                    // An unsuccessful wait alone does not say whether the client is merely quiet
                    // or gone. The second, immediate call reports that through closed: a closed
                    // connection ends the inner loop and the next client is accepted, while a
                    // quiet one is waited for again.
                    if (!connection->receive(&bytes, 4, 100, server_.wakeFd()) &&
                        !connection->receiveNow(&bytes, 4, &closed)) {
                        if (closed)
                            break;
                        continue;
                    }
                    if (bytes.size() != 4)
                        break;
                    // One command is a four-byte little-endian number. The lock is needed because
                    // commands() reads and empties the list from the test's thread.
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(qFromLittleEndian<int32_t>(bytes.constData()));
                }
            }
        });
    }
    // The flag is set before the wake, so the thread finds it set once its wait ends. The join
    // comes before close because the thread uses the server until its last turn.
    ~CommandRecorder()
    {
        stop_ = true;
        server_.wake();
        thread_.join();
        server_.close();
    }
    bool listening() const { return listening_; }
    // Takes the recorded commands and empties the list, so the next call sees only what came after
    // this one. It first waits up to 50 times 10 ms, half a second, for a list that ends in a
    // resume; a list without one is returned as it stands after that wait.
    std::vector<int32_t> commands()
    {
        // The last send may still be on its way.
        for (int i = 0; i < 50; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!commands_.empty() && commands_.back() == PipeResume)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int32_t> copy = commands_;
        commands_.clear();
        return copy;
    }

private:
    CommandSocketServer server_;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int32_t> commands_;
    std::thread thread_;
};

// A machine root with a folder store, a catalog and an options database
// filled the way the service fills them, and a volume whose mount point is
// the folder "vol".
class BrowseFixture : public ::testing::Test {
protected:
    // Called from SetUp and not from a constructor, so that a derived fixture's override takes
    // effect. An empty text means there is no volume to test on.
    virtual QString makeVolume() { return root.path("/vol"); }

    void SetUp() override
    {
        // Without a volume the set-up stops here with store and engine still null. A test on a
        // fixture where that can happen must therefore skip before it touches either of them.
        volume = makeVolume();
        if (volume.isEmpty())
            return;
        QDir().mkpath(volume + "/docs");
        StoreSettings settings;
        settings.storeType = QStringLiteral("NAS");
        settings.nasHost = root.path("/store");
        QDir().mkpath(settings.nasHost);
        writeStoreSettings(settings);
        // A folder on the local disk on purpose, not a share.
        writeNasLocalFolder(true);
        // The settings and the FileStore below get the same folder and the same store id, so what
        // addVersion stores lies where the settings point.
        ASSERT_TRUE(writeStoreId(kStoreId));
        store = std::make_unique<FileStore>(settings.nasHost, storeFolderName(kStoreId));
        ASSERT_TRUE(store->init());
        makeDatabases();
        // One engine serves the whole process. What it cached from an earlier test's catalog must
        // go, since ids such as 1 and 2 mean other files there, and the pause flag is cleared
        // because a test may have left it raised.
        engine = NseEngine::instance();
        ASSERT_NE(engine, nullptr);
        engine->clearCaches();
        engineState().pause = false;
    }

    void makeDatabases()
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fixture");
            db.setDatabaseName(catalogDbPath());
            ASSERT_TRUE(db.open());
            // The tables all volumes share. The UNIQUE on md5 is what lets addVersion insert the
            // same content twice and still end up with one image row.
            for (const char* sql : {
                     "CREATE TABLE image (img_id INTEGER PRIMARY KEY AUTOINCREMENT , md5 VARCHAR(20) UNIQUE,rcnt INTEGER DEFAULT 0,img_size INTEGER DEFAULT -1,compressed_size INTEGER NOT NULL DEFAULT 0)",
                     "CREATE TABLE vol_info (id INTEGER PRIMARY KEY, volid VARCHAR(32) UNIQUE,drive VARCHAR(4),label VARCHAR(16), full_scan_done VARCHAR(1) DEFAULT 'n',last_snapshot_time TIMESTAMP,last_snapshot_guid VARCHAR(40),snapshot_state VARCHAR(16) DEFAULT 'deleted', frn INTEGER NOT NULL, current_jid INTEGER DEFAULT -1)",
                 })
                ASSERT_TRUE(QSqlQuery(db).exec(sql));
            // Tables of one volume, with the volume's id in the name. UNIQUE(pfrn,name,deleted)
            // here, and UNIQUE(pdentry_id,name,img_id) on the file table, decide which rows a test
            // may add: two versions of one name need different content.
            QSqlQuery(db).exec(QStringLiteral("CREATE TABLE dentry_%1 (dentry_id INTEGER PRIMARY KEY AUTOINCREMENT,name VARCHAR(64),frn INTEGER, pfrn INTEGER DEFAULT 0,attrs VARCHAR(64),deleted VARCHAR(1) DEFAULT 'n', pid INTEGER DEFAULT -1,UNIQUE(pfrn,name,deleted))").arg(kVolid));
            QSqlQuery(db).exec(QStringLiteral("CREATE TABLE file_%1 (file_id INTEGER PRIMARY KEY,pdentry_id INTEGER, name VARCHAR(64),img_id INTEGER DEFAULT -1,save_time TIMESTAMP,attrs VARCHAR(64),encrypted VARCHAR(1) NOT NULL DEFAULT 'n',FOREIGN KEY(img_id) REFERENCES image(img_id),UNIQUE(pdentry_id,name,img_id))").arg(kVolid));
            exec(db, QStringLiteral("INSERT INTO vol_info (volid, drive, label, frn) VALUES (?, ?, 'Data', ?)"),
                 {kVolid, volume + "/", qint64(inodeOf(volume))});
            // Entry 1 is the volume's root, named by its mount point and with parent 0; entry 2 is
            // docs below it. The tests use these two ids directly as the volume folder and the
            // docs folder.
            exec(db, QStringLiteral("INSERT INTO dentry_%1 (dentry_id, name, frn, pfrn, attrs, pid) VALUES (1, ?, ?, 0, ?, 0)").arg(kVolid),
                 {volume, qint64(inodeOf(volume)), attributeText(volume)});
            exec(db, QStringLiteral("INSERT INTO dentry_%1 (dentry_id, name, frn, pfrn, attrs, pid) VALUES (2, 'docs', ?, ?, ?, 1)").arg(kVolid),
                 {qint64(inodeOf(volume + "/docs")), qint64(inodeOf(volume)), attributeText(volume + "/docs")});
        }
        // The block above has ended, so its QSqlDatabase handle is gone. Qt requires that before a
        // connection is removed, and the name must be free again for the next addDatabase.
        QSqlDatabase::removeDatabase("fixture");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fixture");
            db.setDatabaseName(optionsDbPath());
            ASSERT_TRUE(db.open());
            QSqlQuery(db).exec("CREATE TABLE dir_includes (id INTEGER PRIMARY KEY, volid VARCHAR(32),path VARCHAR(128),full_scan_done VARCHAR(1) DEFAULT 'n',selected varchR(1) DEFAULT 'y',frn INTEGER NOT NULL, UNIQUE(volid,path))");
            // Only /docs is entered as an included folder, so other folders of the volume stay out
            // of the listing even when the catalog knows them.
            exec(db, "INSERT INTO dir_includes (volid, path, frn) VALUES (?, '/docs', 0)", {kVolid});
        }
        QSqlDatabase::removeDatabase("fixture");
    }

    static void exec(QSqlDatabase& db, const QString& sql, const QVariantList& values = {})
    {
        // An ASSERT that fails here leaves only this helper. The test is marked as failed, but the
        // caller carries on with its next statement.
        QSqlQuery query(db);
        ASSERT_TRUE(query.prepare(sql)) << sql.toStdString();
        for (const QVariant& value : values)
            query.addBindValue(value);
        ASSERT_TRUE(query.exec()) << sql.toStdString() << " " << query.lastError().text().toStdString();
    }

    void catalogExec(const QString& sql, const QVariantList& values = {})
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fixture");
            db.setDatabaseName(catalogDbPath());
            ASSERT_TRUE(db.open());
            // Each # in the statement becomes the volume's id, so "dentry_#" names this volume's
            // table. Values are bound separately and are not touched by the replacement. The
            // connection lasts for one statement and is closed before the code under test reads
            // the catalog.
            exec(db, QString(sql).replace("#", kVolid), values);
        }
        QSqlDatabase::removeDatabase("fixture");
    }

    // Starts well above the fixed entries 1 and 2 and the small ids some tests insert by hand.
    int64_t nextDentry = 100;
    // A directory entry below parent; returns its id.
    int64_t addDentry(int64_t parent, const QString& name, const QString& diskPath = QString(), bool deleted = false)
    {
        const int64_t id = nextDentry++;
        // The link to the parent is given by pid. pfrn is just a number that differs for each
        // entry, so equal names do not clash in UNIQUE(pfrn,name,deleted). A deleted entry has no
        // inode on disk and gets its negated id: entry 100 is stored with frn -100 and pfrn
        // 100000.
        catalogExec("INSERT INTO dentry_# (dentry_id, name, frn, pfrn, attrs, deleted, pid) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {qint64(id), name, qint64(deleted ? -id : inodeOf(diskPath)), qint64(id * 1000), attributeText(diskPath),
                     deleted ? "y" : "n", qint64(parent)});
        return id;
    }

    int64_t nextFile = 1;
    // Stores the file at sourcePath as the backup does and records a version.
    int64_t addVersion(int64_t dentry, const QString& name, const QString& sourcePath, const QString& saveTime)
    {
        // The digest is made with the store's own cipher. Its hex MD5 names the object in the
        // store and is also the key of the image row, which ties the two together.
        const ObjectDigest digest = digestEncrypted(sourcePath, *store->cipher());
        EXPECT_TRUE(store->storeFile(sourcePath, digest.md5Hex, digest.md5Base64, digest.storedSize, nullptr));
        // Content that is already known keeps its existing image row, for example when two names
        // are recorded from the same source file. img_size is the size of the plain file,
        // compressed_size that of the stored object.
        catalogExec("INSERT OR IGNORE INTO image (md5, img_size, compressed_size) VALUES (?, ?, ?)",
                    {digest.md5Hex, qint64(QFileInfo(sourcePath).size()), qint64(digest.storedSize)});
        const int64_t id = nextFile++;
        // The image is looked up by its MD5 and not by the last inserted id, because the insert
        // above may have been ignored and would then have made no new id.
        catalogExec("INSERT INTO file_# (file_id, pdentry_id, name, img_id, save_time, attrs, encrypted) "
                    "VALUES (?, ?, ?, (SELECT img_id FROM image WHERE md5=?), ?, ?, 'c')",
                    {qint64(id), qint64(dentry), name, digest.md5Hex, saveTime, attributeText(sourcePath)});
        // Kept so that a test can find the object just stored and damage or replace it. The next
        // addVersion overwrites it.
        lastMd5 = digest.md5Hex;
        return id;
    }

    ItemList list(CMorluxNSEFolder& folder)
    {
        ItemList children;
        folder.listChildren(SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, children);
        return children;
    }

    static QStringList names(const ItemList& items)
    {
        QStringList result;
        for (const Ref<CNSEItem>& item : items)
            result << item->GetName();
        return result;
    }

    Ref<CMorluxNSEFolder> rootFolder()
    {
        // The site is set on the root folder alone. Folders below it reach their windows and boxes
        // through the chain of parents, so a folder without a parent chain to such a root has
        // nobody to answer its questions.
        auto folder = makeRef<CMorluxNSEFolder>();
        folder->SetSite(&site);
        return folder;
    }

    Ref<CMorluxNSEFolder> folderAt(int64_t id, const QString& name)
    {
        auto folder = makeRef<CMorluxNSEFolder>(id, name, kVolid);
        folder->setParentFolder(rootFolder().get());
        return folder;
    }

    // Declared first and therefore destroyed last, after the store and the user configuration that
    // are used while it exists.
    TempMachineRoot root;
    TempUserConfig user;
    QString volume;
    std::unique_ptr<FileStore> store;
    NseEngine* engine = nullptr;
    ScriptedSite site;
    QString lastMd5;
};

// The same catalog over a mounted filesystem whose id is the volume's: the
// folder filter then also asks the disk whether a folder is hidden, and a
// restore (which writes only to the catalog's own volume) can write.
class LoopBrowseFixture : public BrowseFixture {
protected:
    QString makeVolume() override
    {
        // The filesystem is made with the catalog's id in hyphenated form, 0e7c1d2a-3b4c- and so
        // on, so the mounted volume counts as the one that was backed up. If no loop volume can be
        // made, the empty path ends SetUp early.
        loop = std::make_unique<LoopVolume>(LoopVolume::Type::Ext4, QString(kVolid).replace('_', '-'));
        return loop->available() ? loop->mountPoint() : QString();
    }
    std::unique_ptr<LoopVolume> loop;
};

TEST_F(BrowseFixture, ListsVolumesProtectedFoldersAndHidesOthers)
{
    QDir().mkpath(volume + "/other");
    QDir().mkpath(volume + "/docs/.secret");
    // Both folders exist on disk and in the catalog. "other" must still be missing from the
    // volume's list because it is not among the included folders, which hold /docs alone.
    addDentry(1, "other", volume + "/other");
    const int64_t secret = addDentry(2, ".secret", volume + "/docs/.secret");
    (void)secret;

    auto rootItem = rootFolder();
    const ItemList volumes = list(*rootItem);
    ASSERT_EQ(names(volumes), QStringList{"Data (" + volume + ")"});
    auto& volumeFolder = static_cast<CMorluxNSEFolder&>(*volumes[0]);
    EXPECT_TRUE(volumeFolder.isVolumeFolder());
    EXPECT_EQ(names(list(volumeFolder)), QStringList{"docs"});

    auto docs = folderAt(2, "docs");
    // The folder is hidden on disk; the volume here is no mounted filesystem
    // of that id, so the catalog's word decides and the folder is listed.
    EXPECT_TRUE(docs->invokeVerb("Show Hidden Folders", {}));
    EXPECT_EQ(names(list(*docs)), QStringList{".secret"});
    EXPECT_TRUE(docs->invokeVerb("Hide Hidden Folders", {}));
    EXPECT_EQ(docs->GetAttributes(0) & SFGAO_GHOSTED, 0u);
}

TEST_F(BrowseFixture, DeletedNamesAndFourVersions)
{
    // Three deleted entries with the same name and the same parent 2. Their pfrn values 1, 2 and 3
    // differ so that the UNIQUE rule accepts them, and they are inserted out of order so that the
    // result cannot come from the order of insertion.
    catalogExec("INSERT INTO dentry_# (dentry_id, name, frn, pfrn, deleted, pid) VALUES (5, 'a', -5, 1, 'y', 2)");
    catalogExec("INSERT INTO dentry_# (dentry_id, name, frn, pfrn, deleted, pid) VALUES (9, 'a', -9, 2, 'y', 2)");
    catalogExec("INSERT INTO dentry_# (dentry_id, name, frn, pfrn, deleted, pid) VALUES (7, 'a', -7, 3, 'y', 2)");
    const QString source = root.path("/src.txt");
    QStringList times = {"2009-03-14 12:00:00", "2009-03-15 12:00:00", "2009-03-16 12:00:00", "2009-03-17 12:00:00"};
    for (int i = 0; i < 4; ++i) {
        // Length 1000 + i and seed i give four different contents and so four images. Equal
        // content would break UNIQUE(pdentry_id,name,img_id).
        writeFileBytes(source, compressibleBytes(1000 + i, i));
        addVersion(2, "report.doc", source, times[i]);
    }
    auto docs = folderAt(2, "docs");
    ItemList latest = list(*docs);
    // Without the versions option each name appears once: the three deleted folders collapse into
    // one "a", and the four versions into one row that carries the count 4 and the newest time.
    ASSERT_EQ(names(latest), (QStringList{"a", "report.doc"}));
    const auto record = engine->cachedVersion(kVolid, static_cast<CMorluxFileItem&>(*latest[1]).fileId());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->versions, 4);
    EXPECT_EQ(record->saveTime.toString("yyyy-MM-dd"), "2009-03-17");

    // The option is switched back directly after the listing and before any check, so a failed
    // assertion cannot leave it on.
    writeShowVersions(true);
    ItemList every = list(*docs);
    writeShowVersions(false);
    // Three folders come first, then four versions. The entry with the highest id keeps the plain
    // name and the older ones are numbered downwards: 9 is "a", 7 is "a.$DELETED$.1" and 5 is
    // "a.$DELETED$.2".
    ASSERT_EQ(every.size(), 7u);
    QStringList folders;
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto& folder = static_cast<CMorluxNSEFolder&>(*every[i]);
        folders << folder.GetName();
        ids.push_back(folder.id());
    }
    EXPECT_EQ(folders, (QStringList{"a", "a.$DELETED$.1", "a.$DELETED$.2"}));
    EXPECT_EQ(ids, (std::vector<int64_t>{9, 7, 5}));
    for (int i = 3; i < 7; ++i) {
        const auto version = engine->cachedVersion(kVolid, static_cast<CMorluxFileItem&>(*every[i]).fileId());
        ASSERT_TRUE(version);
        // With versions shown, a row stands for itself alone, so its count is 1 and not 4.
        EXPECT_EQ(version->versions, 1);
        EXPECT_EQ(version->encrypted, "c");
    }
}

TEST_F(LoopBrowseFixture, RestoresFileAndFolderWithBytesTimeAndReadOnlyBit)
{
    SKIP_UNLESS_VOLUME(*loop);
    CommandRecorder recorder;
    ASSERT_TRUE(recorder.listening());
    QDir().mkpath(volume + "/docs/sub");
    const int64_t sub = addDentry(2, "sub", volume + "/docs/sub");
    // An empty file, a single byte, random data that hardly compresses and text that does. Files 0
    // and 2 go into docs, files 1 and 3 into docs/sub, so the restore has to rebuild a nested
    // folder as well.
    const QByteArray sizes[] = {QByteArray(), randomBytes(1, 1), randomBytes(100000, 2), compressibleBytes(70000, 3)};
    QStringList paths;
    for (int i = 0; i < 4; ++i) {
        const QString path = volume + (i % 2 ? "/docs/sub/f" : "/docs/f") + QString::number(i) + ".bin";
        writeFileBytes(path, sizes[i]);
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1236000000 + i * 3600);
        QFile(path).open(QIODevice::ReadWrite);
        QFile file(path);
        file.open(QIODevice::ReadWrite);
        // The time is set after the content, since writing would change it again. The times lie an
        // hour apart, so a time put on the wrong file would show.
        file.setFileTime(when, QFileDevice::FileModificationTime);
        file.close();
        // Only file 2 becomes read-only, and it must be so before addVersion, which reads the
        // attributes from disk.
        if (i == 2)
            ::chmod(nativePath(path).c_str(), 0444);
        addVersion(i % 2 ? sub : 2, QFileInfo(path).fileName(), path, "2009-03-14 12:00:00");
        paths << path;
    }
    QList<QFileInfo> before;
    for (const QString& path : paths)
        before << QFileInfo(path);
    // The whole folder goes, so the run has to create docs and docs/sub before it can write the
    // files. With nothing in the way no overwrite question is asked and no script is needed.
    QDir(volume + "/docs").removeRecursively();

    auto volumeFolder = folderAt(1, "Data");
    auto docs = makeRef<CMorluxNSEFolder>(2, "docs", kVolid);
    docs->setParentFolder(volumeFolder.get());
    EXPECT_TRUE(volumeFolder->invokeVerb("Restore", {docs}));
    // One pause and one resume for the whole run, however many files it restores.
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));
    for (int i = 0; i < 4; ++i) {
        const QFileInfo after(paths[i]);
        ASSERT_TRUE(after.exists()) << paths[i].toStdString();
        EXPECT_EQ(readFileBytes(paths[i]), sizes[i]);
        EXPECT_EQ(after.lastModified().toSecsSinceEpoch(), before[i].lastModified().toSecsSinceEpoch());
        EXPECT_EQ((after.permissions() & QFileDevice::WriteOwner) != 0, i != 2);
        EXPECT_FALSE(QFileInfo::exists(paths[i] + ".tarvik-tmp"));
    }

    // One version alone, from a list made by this folder.
    writeFileBytes(paths[0], "changed");
    ItemList files = list(*docs);
    Selection one;
    for (const Ref<CNSEItem>& item : files)
        if (item->GetName() == "f0.bin")
            one.push_back(item);
    ASSERT_EQ(one.size(), 1u);
    // The file exists again with other content, so this run asks before it overwrites; a plain Yes
    // covers the one file.
    site.scripts.push_back([](const MessageBoxView&, IMessageBoxController& box) { box.click(IDYES); });
    EXPECT_TRUE(docs->invokeVerb("Restore", one));
    EXPECT_EQ(readFileBytes(paths[0]), sizes[0]);
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));
}

// Three existing files restored in one run, with the answers given in turn.
TEST_F(LoopBrowseFixture, OverwritePoliciesAsATable)
{
    SKIP_UNLESS_VOLUME(*loop);
    struct Case {
        const char* name;
        std::vector<int> answers;  // one per question, in order
        std::vector<bool> replaced;
        int questions;
    };
    // Worked through for "no, yes to all": file 0 is asked about and kept, file 1 is asked about
    // and replaced, and file 2 is replaced without a question, which makes two questions. Closing
    // the box keeps the current file but decides nothing for the rest, so that case asks three
    // times.
    const Case cases[] = {
        {"yes, no, yes", {IDYES, IDNO, IDYES}, {true, false, true}, 3},
        {"yes to all", {IDYESTOALL}, {true, true, true}, 1},
        {"no to all", {IDNOTOALL}, {false, false, false}, 1},
        {"no, yes to all", {IDNO, IDYESTOALL}, {false, true, true}, 2},
        {"closed", {-1, -1, -1}, {false, false, false}, 3},
    };
    QStringList paths;
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        const QString path = volume + "/docs/o" + QString::number(i) + ".txt";
        writeFileBytes(path, "backed up " + QByteArray::number(i));
        ids.push_back(addVersion(2, QFileInfo(path).fileName(), path, "2009-03-14 12:00:00"));
        paths << path;
    }
    auto docs = folderAt(2, "docs");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Selection selection;
        for (int i = 0; i < 3; ++i) {
            // An earlier case may have replaced the files, so each case puts the local content
            // back first.
            writeFileBytes(paths[i], "local");
            selection.push_back(makeRef<CMorluxFileItem>(ids[i], QFileInfo(paths[i]).fileName(), kVolid));
            selection.back()->setParentFolder(docs.get());
        }
        site.boxesShown = 0;
        for (int answer : test.answers)
            site.scripts.push_back([answer](const MessageBoxView&, IMessageBoxController& box) {
                if (answer < 0)
                    box.closeWindow();
                else
                    box.click(answer);
            });
        // Keeping files at the user's wish is no failure: the verb reports success even when all
        // three stay local.
        EXPECT_TRUE(docs->invokeVerb("Restore", selection));
        // An answer left over from a case that asked too few questions would otherwise be given in
        // the next case.
        site.scripts.clear();
        EXPECT_EQ(site.boxesShown, test.questions);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(readFileBytes(paths[i]), test.replaced[i] ? "backed up " + QByteArray::number(i) : "local") << i;
    }
}

TEST_F(LoopBrowseFixture, DamagedObjectKeepsTheOriginalAndLeavesNoTemporaryFile)
{
    SKIP_UNLESS_VOLUME(*loop);
    CommandRecorder recorder;
    const QString path = volume + "/docs/d.txt";
    writeFileBytes(path, compressibleBytes(50000, 9));
    const int64_t id = addVersion(2, "d.txt", path, "2009-03-14 12:00:00");
    const QString object = FileStore::objectPath(store->dataDir(), lastMd5);
    QByteArray bytes = readFileBytes(object);
    // One byte in the middle of the object is changed and its length stays the same, so the damage
    // cannot be noticed from the size.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    writeFileBytes(object, bytes);
    writeFileBytes(path, "original");

    auto docs = folderAt(2, "docs");
    auto item = makeRef<CMorluxFileItem>(id, "d.txt", kVolid);
    item->setParentFolder(docs.get());
    // The first box is the overwrite question for d.txt. The second is the report of failed files,
    // where No declines to open the list.
    site.scripts.push_back([](const MessageBoxView&, IMessageBoxController& box) { box.click(IDYESTOALL); });
    site.scripts.push_back([](const MessageBoxView&, IMessageBoxController& box) { box.click(IDNO); });
    EXPECT_FALSE(docs->invokeVerb("Restore", {item})) << "a run with a failed file reports it";
    EXPECT_EQ(readFileBytes(path), "original");
    EXPECT_FALSE(QFileInfo::exists(path + ".tarvik-tmp"));
    // lastView holds the last box shown, so this also proves that the report came after the
    // overwrite question.
    EXPECT_EQ(site.lastView.text, nseString(IDS_RESTORE_REPORT).replace("%d", "1"));
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));
}

TEST_F(LoopBrowseFixture, CancelledRunResumesAndTheNextRunRestores)
{
    SKIP_UNLESS_VOLUME(*loop);
    CommandRecorder recorder;
    const QString path = volume + "/docs/c.txt";
    writeFileBytes(path, randomBytes(200000, 4));
    const int64_t id = addVersion(2, "c.txt", path, "2009-03-14 12:00:00");
    QFile::remove(path);
    auto docs = folderAt(2, "docs");
    auto item = makeRef<CMorluxFileItem>(id, "c.txt", kVolid);
    item->setParentFolder(docs.get());

    ScriptedSite cancelling;
    struct CancelledDialog : RecordingProgressDialog {
        // Cancelled from the first look on, so the file must not appear at all, neither under its
        // own name nor under the temporary one.
        CancelledDialog() { cancelled = true; }
    };
    class CancelSite : public ScriptedSite {
    public:
        std::unique_ptr<IProgressDialog> createProgressDialog() override { return std::make_unique<CancelledDialog>(); }
    } cancelSite;
    auto cancelRoot = makeRef<CMorluxNSEFolder>();
    // Only the folder the verb is invoked on leads to the cancelling site; the item's own parent
    // still leads to the ordinary one. The window is therefore taken from the folder.
    cancelRoot->SetSite(&cancelSite);
    auto cancelDocs = makeRef<CMorluxNSEFolder>(2, "docs", kVolid);
    cancelDocs->setParentFolder(cancelRoot.get());
    // A run the user cancelled returns true: it counts as ended, not as failed, and the service is
    // resumed all the same.
    EXPECT_TRUE(cancelDocs->invokeVerb("Restore", {item}));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(path + ".tarvik-tmp"));
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));

    // The same item through the ordinary site. It succeeds only if the cancelled run left nothing
    // behind that stops the next one.
    EXPECT_TRUE(docs->invokeVerb("Restore", {item}));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));
}

TEST_F(BrowseFixture, UnsafeCatalogNamesAreNeverWritten)
{
    const QString path = volume + "/docs/n.txt";
    writeFileBytes(path, "n");
    // Three folders that have no usable path: a name that climbs to the parent, a name with a
    // separator in it, and an entry whose parent 987654 is not in the catalog. folderPath answers
    // each with an empty text.
    const int64_t dots = addDentry(2, "..", QString());
    const int64_t slash = addDentry(2, "a/b", QString());
    const int64_t orphanParent = 987654;
    const int64_t orphan = addDentry(orphanParent, "lost", QString());
    for (int64_t dentry : {dots, slash, orphan}) {
        SCOPED_TRACE(dentry);
        const int64_t id = addVersion(dentry, "n.txt", path, "2009-03-14 12:00:00");
        EXPECT_EQ(engine->folderPath(kVolid, dentry), QString());
        auto docs = folderAt(2, "docs");
        auto item = makeRef<CMorluxFileItem>(id, "n.txt", kVolid);
        item->setParentFolder(docs.get());
        // A file without a path is not asked about, so the first box is already the report, and No
        // declines the list.
        site.scripts.push_back([](const MessageBoxView&, IMessageBoxController& box) { box.click(IDNO); });
        EXPECT_FALSE(docs->invokeVerb("Restore", {item}));
        EXPECT_EQ(site.lastView.text, nseString(IDS_RESTORE_REPORT).replace("%d", "1"));
    }
    // This is where ".." below docs would lead: docs/../n.txt is n.txt in the volume's root. The
    // next check looks one folder further up.
    EXPECT_FALSE(QFileInfo::exists(volume + "/n.txt"));
    EXPECT_FALSE(QFileInfo::exists(root.path("/n.txt")));
    EXPECT_EQ(engine->versionPath(kVolid, 1, "../x"), QString());
}

// The catalog of the volume mounted at "/" names its root entry "", or "/" as
// the directory scan once did: the browser's paths start with one '/' either
// way, and the recorded mount point is the drive text of "/".
TEST_F(BrowseFixture, PathsOfTheVolumeMountedAtTheRootStartWithOneSlash)
{
    for (const QString& rootName : {QStringLiteral(""), QStringLiteral("/")}) {
        SCOPED_TRACE("root entry named \"" + rootName.toStdString() + "\"");
        catalogExec("UPDATE dentry_# SET name=? WHERE dentry_id=1", {rootName});
        // Cached results must be dropped so that the engine reads the renamed root entry. The
        // second turn of the loop would otherwise be answered from the first.
        engine->clearCaches();
        EXPECT_EQ(engine->folderPath(kVolid, 2), QStringLiteral("/docs"));
        EXPECT_EQ(engine->folderPath(kVolid, 2, "n.txt"), QStringLiteral("/docs/n.txt"));
        EXPECT_EQ(engine->folderPath(kVolid, 1), QStringLiteral("/"));
        // In Qt a null QString equals an empty one, so this accepts either form of the empty drive
        // text.
        EXPECT_EQ(engine->recordedVolumeRoot(kVolid), QString());
    }
}

TEST_F(BrowseFixture, HostileVolidRunsNoQuery)
{
    // The volume's id becomes part of table names, where it cannot be bound as a value, so a text
    // of another form must give an empty result. The second one begins with a valid id, which
    // means a match on the beginning alone is not enough.
    for (const QString& volid : {QString("x; DROP TABLE vol_info"), QString("0e7c1d2a_3b4c_4d5e_8f60_71829304a5b6 --")}) {
        auto folder = makeRef<CMorluxNSEFolder>(2, "docs", volid);
        folder->setParentFolder(rootFolder().get());
        EXPECT_TRUE(list(*folder).empty());
        EXPECT_FALSE(engine->loadFileVersion(volid, 1));
    }
    auto rootItem = rootFolder();
    // The volume is still listed, so vol_info survived both attempts.
    EXPECT_EQ(list(*rootItem).size(), 1u);
}

TEST_F(BrowseFixture, NonAdministratorGetsMessageAnEmptyListAndDisabledCommands)
{
    const QString catalogPath = catalogDbPath();
    ::chmod(nativePath(catalogPath).c_str(), 0640);
    // The body runs in a child process, where a failed gtest check would not reach this one. Each
    // check therefore has its own exit code from 10 to 17, and 0 means all of them held. -2 says
    // that no child could be run as nobody.
    const int code = runAsNobody([&] {
      try {
        if (browserUserIsAdmin())
            return 10;
        // The engine was created before the child changed its user, so its administrator flag has
        // to be worked out again here.
        NseEngine::instance()->setAdministrator(browserUserIsAdmin());
        auto docs = folderAt(2, "docs");
        if (!list(*docs).empty())
            return 11;
        if (site.lastView.text != nseString(IDS_ADMIN_REQUIRED))
            return 12;
        const Menu menu = docs->contextMenu({makeRef<CMorluxFileItem>(1, "x", kVolid)});
        for (const char* verb : {"Open", "Copy", "Show File Versions", "Show Hidden Folders", "Tarvik Settings"})
            if (!menu.find(verb) || menu.find(verb)->enabled)
                return 13;
        // Restore stays enabled in the menu, unlike the commands above, but invoking it must fail,
        // as the next check shows.
        if (!menu.find("Restore") || !menu.find("Restore")->enabled)
            return 14;
        if (docs->invokeVerb("Restore", {makeRef<CMorluxFileItem>(1, "x", kVolid)}))
            return 15;
        QFile catalog(catalogPath);
        if (catalog.open(QIODevice::ReadOnly))
            return 16;
        return 0;
      } catch (const MorluxException& e) {
        // Caught inside the child so that the message is printed and the exit code tells this case
        // apart from the others.
        fprintf(stderr, "child: %s\n", qPrintable(e.message()));
        return 17;
      }
    });
    if (code == -2)
        GTEST_SKIP() << "needs root to run a child as nobody";
    EXPECT_EQ(code, 0);
}

TEST_F(BrowseFixture, OpenAndCopyGoThroughNewTemporaryCopies)
{
    const QString cache = root.path("/runtime");
    QDir().mkpath(cache);
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    // Temporary copies go below the runtime folder, so pointing it into the test's root keeps them
    // away from the real one. The old value is put back at the end.
    qputenv("XDG_RUNTIME_DIR", cache.toLocal8Bit());
    const QString recorded = root.path("/opened.txt");
    const QString opener = root.path("/opener.sh");
    // The opener appends the path it was given to a file. That is how the test learns the names of
    // the copies, which are made up anew for each open.
    writeFileBytes(opener, ("#!/bin/sh\necho \"$1\" >> " + recorded + "\n").toLocal8Bit());
    ::chmod(nativePath(opener).c_str(), 0755);
    RegistryKey key;
    ASSERT_EQ(key.openOrCreate("SOFTWARE\\MorluxTarvik"), 0);
    key.writeText("OPENER_COMMAND", opener);

    const QString path = volume + "/docs/report.doc";
    const QByteArray bytes = compressibleBytes(40000, 5);
    writeFileBytes(path, bytes);
    const int64_t id = addVersion(2, "report.doc", path, "2009-03-14 12:00:00");
    // The same source under a name without an extension: both versions share one image, and the
    // copy must get no extension either.
    const int64_t plain = addVersion(2, "README", path, "2009-03-14 12:00:00");
    auto docs = folderAt(2, "docs");
    auto item = makeRef<CMorluxFileItem>(id, "report.doc", kVolid);
    item->setParentFolder(docs.get());
    auto noExtension = makeRef<CMorluxFileItem>(plain, "README", kVolid);
    noExtension->setParentFolder(docs.get());

    EXPECT_TRUE(docs->invokeVerb("open", {item}));
    // The same version opened a second time must give a second copy and not reuse the first one's
    // file.
    EXPECT_TRUE(docs->invokeVerb("open", {item}));
    EXPECT_TRUE(docs->invokeVerb("open", {noExtension}));
    QStringList opened;
    // The openers run as separate processes, so the record is read again for up to 100 times 20
    // ms, two seconds, until three lines are there.
    for (int i = 0; i < 100 && opened.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        opened = QString::fromLocal8Bit(readFileBytes(recorded)).split('\n', Qt::SkipEmptyParts);
    }
    ASSERT_EQ(opened.size(), 3);
    opened.sort();
    EXPECT_NE(opened[0], opened[1]);
    for (const QString& copy : opened) {
        EXPECT_TRUE(copy.startsWith(cache + "/morlux-tarvik/{"));
        EXPECT_EQ(readFileBytes(copy), bytes);
        // The copies carry no write permission for anyone, so a viewer's changes are not mistaken
        // for changes to the backed-up file.
        EXPECT_EQ(QFileInfo(copy).permissions() & (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther), 0);
    }
    int withExtension = 0;
    for (const QString& copy : opened)
        withExtension += QFileInfo(copy).fileName().endsWith("}.doc") ? 1 : 0;
    // Of the three copies two come from report.doc and one from README.
    EXPECT_EQ(withExtension, 2);
    // In Qt's permission flags 0x0077 covers the rights of the group and of others, so the folder
    // must belong to its owner alone.
    EXPECT_EQ(QFileInfo(cache + "/morlux-tarvik").permissions() & 0x0077, 0);

    EXPECT_TRUE(docs->invokeVerb("Copy", {item, noExtension}));
    ASSERT_TRUE(site.clipboard);
    ASSERT_EQ(site.clipboard->fileCount(), 2u);
    // The clipboard keeps the order of the selection: 0 is report.doc and 1 is README.
    EXPECT_EQ(site.clipboard->descriptor(1).fileName, "README");
    std::unique_ptr<IItemStream> stream = site.clipboard->contents(0);
    ASSERT_TRUE(stream);
    // The buffer is ten bytes longer than the file, so a read that returns exactly the file's size
    // shows that the stream ends there.
    QByteArray copied(bytes.size() + 10, '\0');
    EXPECT_EQ(stream->read(copied.data(), copied.size()), bytes.size());

    if (previous.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", previous);
}

}  // namespace

namespace {

TEST(DatabaseRights, CatalogAndPendingDatabasesAreClosedToOtherUsers)
{
    TempMachineRoot root;
    ::chmod(nativePath(root.path()).c_str(), 0755);
    const QString catalogPath = root.path("/catalog.db");
    const QString pendingPath = root.path("/pending.db");
    {
        // The rest of the catalog's opening needs settings this test has not.
        SQLiteCatalog catalog(catalogPath);
        try {
            // Opening may throw after the file has been created. Only the file's rights matter
            // here, so the exception is dropped.
            catalog.open();
        } catch (const MorluxException&) {
        }
        DbConnection pending;
        ASSERT_TRUE(openPendingDbAt(pending, pendingPath));
    }
    for (const QString& path : {catalogPath, pendingPath}) {
        struct stat status {};
        ASSERT_EQ(::stat(nativePath(path).c_str(), &status), 0);
        // Read and write for the owner, read for the group and nothing for others.
        EXPECT_EQ(status.st_mode & 0777, 0640u) << path.toStdString();
    }
    // The folder above was opened with 0755, so nobody can reach both files, and a refused open
    // comes from the rights of the files themselves.
    const int code = runAsNobody([&] {
        for (const QString& path : {catalogPath, pendingPath}) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                return 1;
        }
        return 0;
    });
    if (code == -2)
        GTEST_SKIP() << "needs root to run a child as nobody";
    EXPECT_EQ(code, 0);
}

}  // namespace

namespace {

QString hostPath()
{
    const QString binaryDir = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    // Without the variable the host is looked for beside the test program's own folder, as the
    // build tree lays it out.
    if (binaryDir.isEmpty())
        return QFileInfo(QCoreApplication::applicationDirPath() + "/../restore_browser/MorluxNSEHost").filePath();
    return binaryDir + "/restore_browser/MorluxNSEHost";
}

struct HostRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

HostRun runHost(const QStringList& arguments)
{
    QProcess process;
    // The environment is taken at the time of the call, so variables the fixtures have changed by
    // then reach the host.
    process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    process.start(hostPath(), arguments);
    process.waitForFinished(testsupport::kEventLimitMs);
    // A crashed host is reported as -1, which keeps it apart from the exit codes a host returns by
    // itself.
    return HostRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                   QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
}

// Every step in its own host process: what one process saved, another
// lists and restores with empty caches.
TEST_F(LoopBrowseFixture, HostListsRestoresAndCopiesAcrossProcesses)
{
    SKIP_UNLESS_VOLUME(*loop);
    CommandRecorder recorder;
    ASSERT_EQ(runHost({"register"}).exitCode, 0);
    const QString path = volume + "/docs/r.txt";
    const QByteArray first = compressibleBytes(30000, 7);
    // The second version is the newer one. Wherever a file is named without its time, this is the
    // content that has to come back.
    const QByteArray second = randomBytes(5000, 8);
    writeFileBytes(path, first);
    addVersion(2, "r.txt", path, "2009-03-14 12:00:00");
    writeFileBytes(path, second);
    addVersion(2, "r.txt", path, "2009-03-15 12:00:00");
    const QString volumeName = "Morlux Tarvik/Data (" + volume + ")";

    EXPECT_EQ(runHost({"list", "Morlux Tarvik"}).output, "folder\tData (" + volume + ")\n");
    EXPECT_EQ(runHost({"list", volumeName}).output, "folder\tdocs\n");
    EXPECT_EQ(runHost({"list", volumeName + "/docs"}).output, "file\tr.txt\n");
    const HostRun versions = runHost({"list", "--versions", volumeName + "/docs"});
    // With versions shown the time stands before the extension, "r [...].txt", so the two versions
    // give two lines with this beginning. The next check makes sure that --versions did not change
    // the saved option.
    EXPECT_EQ(versions.output.count("file\tr [") , 2) << versions.output.toStdString();
    EXPECT_FALSE(readShowVersions());
    // 5000 bytes are 4.88 KB, rounded up to 5. The size is that of the newer version.
    EXPECT_TRUE(runHost({"columns", volumeName + "/docs/r.txt"}).output.contains("Size\t5 KB"));

    const HostRun id = runHost({"id", volumeName + "/docs/r.txt"});
    ASSERT_EQ(id.exitCode, 0) << id.errors.toStdString();
    // The id as text is all that passes from one process to the next: the restore below has to
    // find the version from it alone.
    const QString hex = id.output.trimmed();

    QFile::remove(path);
    HostRun restored = runHost({"restore", "--id", hex});
    EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();
    EXPECT_EQ(readFileBytes(path), second);
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));

    writeFileBytes(path, "local");
    // The overwrite option takes the place of the question: none keeps the local file and still
    // exits with 0, all replaces it.
    EXPECT_EQ(runHost({"restore", "--overwrite", "none", "--id", hex}).exitCode, 0);
    EXPECT_EQ(readFileBytes(path), "local");
    EXPECT_EQ(runHost({"restore", "--overwrite", "all", "--id", hex}).exitCode, 0);
    EXPECT_EQ(readFileBytes(path), second);

    // Now the folder is gone as well and is named by its path instead of by an id, so the host has
    // to rebuild it.
    QDir(volume + "/docs").removeRecursively();
    restored = runHost({"restore", volumeName + "/docs"});
    EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();
    EXPECT_EQ(readFileBytes(path), second);

    const QString target = root.path("/copies");
    QDir().mkpath(target);
    const HostRun copied = runHost({"copy", "--to", target, volumeName + "/docs/r.txt"});
    EXPECT_EQ(copied.exitCode, 0) << copied.errors.toStdString();
    EXPECT_EQ(readFileBytes(target + "/r.txt"), second);
    recorder.commands();
}

// Runs the host as user, a member of the extra group besides its own,
// with a configuration and cache folder of its own.
HostRun runHostAs(const QString& user, gid_t extraGroup, const QString& home, const QStringList& arguments)
{
    // getpwnam returns a shared buffer that a later call may overwrite, so the ids are copied out
    // before anything else uses it.
    const passwd* entry = ::getpwnam(user.toLocal8Bit().constData());
    if (!entry)
        return HostRun{-3, {}, "no such user"};
    const uid_t uid = entry->pw_uid;
    const gid_t groups[] = {entry->pw_gid, extraGroup};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(home);
    // Runs in the child before the host starts. Groups and group id come first because the process
    // may no longer change them once it has given up root's user id. 124 tells a failed change
    // apart from the host's own results. The groups array is captured by reference and lives until
    // the function returns.
    process.setChildProcessModifier([uid, &groups] {
        if (::setgroups(2, groups) != 0 || ::setresgid(groups[0], groups[0], groups[0]) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(124);
    });
    process.start(hostPath(), arguments);
    process.waitForFinished(testsupport::kEventLimitMs);
    return HostRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                   QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
}

// An administrator who is not root, on a machine where udev names no
// volume in /dev/disk/by-uuid, cannot read the id of a volume whose device is
// root's alone: a restore onto it says so, not that the volume is not
// mounted. A volume that is not mounted still says that.
TEST_F(LoopBrowseFixture, AnAdministratorWhoCannotReadTheVolumeIdIsToldSo)
{
    SKIP_UNLESS_VOLUME(*loop);
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make users and run the host as one";
    // With that link the id could be read without opening the device, and the case this test is
    // about would not arise.
    if (QFileInfo::exists("/dev/disk/by-uuid/" + loop->uuid()))
        GTEST_SKIP() << "udev names the volume in /dev/disk/by-uuid: every user can read its id here";
    TemporaryAccounts accounts;
    if (!accounts.made())
        GTEST_SKIP() << "groupadd/useradd failed; cannot make test accounts";
    const uid_t member = accounts.uidOf(accounts.member);
    RegistryKey key;
    ASSERT_EQ(key.create(), 0);
    // Makes the test's own group the administrators group, so the member counts as an
    // administrator without being root.
    ASSERT_EQ(key.writeText("ADMIN_GROUP", accounts.group), 0);
    const QString path = volume + "/docs/m.txt";
    writeFileBytes(path, "the member's restore");
    addVersion(2, "m.txt", path, "2009-03-14 12:00:00");
    ASSERT_TRUE(QFile::remove(path));
    // The member owns the target folder, so a missing right to write there cannot be the reason
    // why the restore is refused.
    ASSERT_EQ(::chown(nativePath(volume + "/docs").c_str(), member, static_cast<gid_t>(-1)), 0);
    // The data folder, its logs and the store are the administrators
    // group's, as on an installed machine.
    QDir().mkpath(dataFolderPath() + "logs");
    ASSERT_TRUE(runProgram("chgrp", {"-R", accounts.group, root.path()}));
    // The capital X gives the group the execute right on folders and on files that already have
    // one, so folders can be entered and data files do not become programs.
    ASSERT_TRUE(runProgram("chmod", {"-R", "g+rwX", root.path()}));
    TestUser::letThrough(root.path("/x"));
    TestUser::letThrough(volume + "/docs/x");
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(runProgram("chown", {accounts.member, home.path()}));
    TestUser::letThrough(home.path() + "/x");
    const QString logPath = dataFolderPath() + "logs/restore.txt";

    const HostRun registered = runHostAs(accounts.member, accounts.groupId(), home.path(), {"register"});
    ASSERT_EQ(registered.exitCode, 0) << registered.errors.toStdString();
    const QString volumeName = "Morlux Tarvik/Data (" + volume + ")";
    // The answer No is for the box that reports the failed file; the member has no window to click
    // in.
    HostRun run = runHostAs(accounts.member, accounts.groupId(), home.path(),
                            {"restore", "--answer", "No", volumeName + "/docs/m.txt"});
    EXPECT_FALSE(QFileInfo::exists(path));
    QString log = QString::fromUtf8(readFileBytes(logPath));
    // While the volume is mounted, the log has to name the unreadable id as the reason. The check
    // for "not mounted" must come before the second run, whose log does contain those words.
    EXPECT_TRUE(log.contains(path + ", not restored: the volume's id cannot be read as this user"))
        << "log: " << log.toStdString() << "\nhost: " << run.errors.toStdString();
    EXPECT_FALSE(log.contains("not mounted")) << log.toStdString();

    // The same restore once more with the volume gone. Only the reason in the log may change: the
    // file must not appear in the folder left at the mount point.
    ASSERT_TRUE(loop->unmount());
    // The bare mount-point folder left behind lies on the volume that holds
    // the test's folders, whose id the member may not read either.
    ASSERT_TRUE(QDir().mkpath(volume + "/docs"));
    run = runHostAs(accounts.member, accounts.groupId(), home.path(),
                    {"restore", "--answer", "No", volumeName + "/docs/m.txt"});
    EXPECT_FALSE(QFileInfo::exists(path));
    log = QString::fromUtf8(readFileBytes(logPath));
    EXPECT_TRUE(log.contains(path + ", not restored: the backed-up volume is not mounted"))
        << "log: " << log.toStdString() << "\nhost: " << run.errors.toStdString();
    QDir(volume).removeRecursively();
}

// A run that ends early still lets the service go on.
TEST_F(LoopBrowseFixture, FileAtASelectedFoldersPathEndsTheRunWithResume)
{
    SKIP_UNLESS_VOLUME(*loop);
    CommandRecorder recorder;
    QDir(volume + "/docs").removeRecursively();
    // An ordinary file takes the place where the selected folder would have to be created.
    writeFileBytes(volume + "/docs", "a file where the folder was");
    auto volumeFolder = folderAt(1, "Data");
    auto docs = makeRef<CMorluxNSEFolder>(2, "docs", kVolid);
    docs->setParentFolder(volumeFolder.get());
    EXPECT_FALSE(volumeFolder->invokeVerb("Restore", {docs}));
    // The box names the path in the way. The checks below show that the run still sent its resume
    // and left that file as it was.
    EXPECT_EQ(site.lastView.text, nseString(IDS_FILE_AT_FOLDER_PATH).replace("%s", volume + "/docs"));
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));
    EXPECT_EQ(readFileBytes(volume + "/docs"), "a file where the folder was");
}

}  // namespace

namespace {

// Catalogs written before the stored size was kept have 0 there: the whole
// file is still restored, never an empty one in its place.
TEST_F(LoopBrowseFixture, UnknownCompressedSizeStillRestoresTheWholeFile)
{
    SKIP_UNLESS_VOLUME(*loop);
    const QString path = volume + "/docs/old.txt";
    const QByteArray bytes = compressibleBytes(90000, 11);
    writeFileBytes(path, bytes);
    const int64_t id = addVersion(2, "old.txt", path, "2009-03-14 12:00:00");
    // Clears the stored size in all image rows, of which there is one here. The object itself is
    // untouched, so the whole content is still in the store.
    catalogExec("UPDATE image SET compressed_size=0");
    QFile::remove(path);
    // A link left at the temporary name is replaced, not written through.
    const QString elsewhere = root.path("/elsewhere.txt");
    writeFileBytes(elsewhere, "keep");
    // If the restore opened this name and wrote through it, "elsewhere.txt" would lose its "keep".
    QFile::link(elsewhere, path + ".tarvik-tmp");
    auto docs = folderAt(2, "docs");
    auto item = makeRef<CMorluxFileItem>(id, "old.txt", kVolid);
    item->setParentFolder(docs.get());
    EXPECT_TRUE(docs->invokeVerb("Restore", {item}));
    EXPECT_EQ(readFileBytes(path), bytes);
    EXPECT_EQ(readFileBytes(elsewhere), "keep");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
}

}  // namespace

namespace {

TEST(FileItemTexts, SizesAndNamesWithTimes)
{
    // Kilobytes are rounded up: 1025 bytes give 2 KB and 1048575 give 1024 KB. From one megabyte
    // on the value is rounded down, so 1073741823 bytes are 1023 MB. Zero and negative sizes both
    // read "0 bytes".
    const std::pair<int64_t, const char*> sizes[] = {
        {0, "0 bytes"}, {-5, "0 bytes"}, {1, "1 KB"}, {1024, "1 KB"}, {1025, "2 KB"},
        {1048575, "1024 KB"}, {1048576, "1 MB"}, {1073741823, "1023 MB"}, {1073741824, "1 GB"},
        {3LL << 30, "3 GB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(formatSize(bytes), QString::fromLatin1(text)) << bytes;
    // This form keeps exact bytes below 1024 and from there shows the whole kilobytes plus one:
    // 1024 / 1024 + 1 = 2 and 2048 / 1024 + 1 = 3.
    const std::pair<int64_t, const char*> tips[] = {
        {0, "0 bytes"}, {1, "1 bytes"}, {1023, "1023 bytes"}, {1024, "2 KB"}, {2048, "3 KB"},
    };
    for (const auto& [bytes, text] : tips)
        EXPECT_EQ(formatSizeKB(bytes), QString::fromLatin1(text)) << bytes;
    // The time goes before the last extension only, so "a.b.txt" keeps its "a.b" together. A dot
    // at the very start begins a name and not an extension, which is why ".profile" gets the time
    // at its end.
    EXPECT_EQ(nameWithTime("a.b.txt", "T"), "a.b [T].txt");
    EXPECT_EQ(nameWithTime(".profile", "T"), ".profile [T]");
    EXPECT_EQ(nameWithTime("README", "T"), "README [T]");
}

TEST(FileItemTexts, ShortcutOverlayIsCaseSensitive)
{
    EXPECT_TRUE(makeRef<CMorluxFileItem>(1, "X.lnk", kVolid)->GetOverlayIcon());
    EXPECT_TRUE(makeRef<CMorluxFileItem>(1, "X.url", kVolid)->GetOverlayIcon());
    EXPECT_FALSE(makeRef<CMorluxFileItem>(1, "X.LNK", kVolid)->GetOverlayIcon());
}

}  // namespace

namespace {

// Without a runtime folder the copies go to the cache folder, and what one
// process registered for deletion the next process deletes at its start,
// only inside that folder.
TEST(TemporaryCopies, PendingDeletionsAreClearedAtTheNextStart)
{
    TempMachineRoot root;
    const QString cacheHome = root.path("/cache");
    const QString outside = root.path("/outside.txt");
    writeFileBytes(outside, "stays");
    QString copy;
    // Each body runs in a child process of its own, so the changed variables stay there and each
    // call counts as a new start of the browser.
    auto inChild = [&](const std::function<int()>& body) {
        return runInChild([&] {
            qunsetenv("XDG_RUNTIME_DIR");
            qputenv("XDG_CACHE_HOME", cacheHome.toLocal8Bit());
            return body();
        });
    };
    EXPECT_EQ(inChild([&] {
                  const QString path = temporaryCopyPath("a.txt");
                  writeFileBytes(path, "copy");
                  deleteAtNextStart(path);
                  // A path outside the copies' folder is registered as well; the next start has to
                  // leave that file alone.
                  deleteAtNextStart(outside);
                  // The child can return only a number, so it leaves the path in a file for the
                  // parent to read.
                  writeFileBytes(cacheHome + "/morlux-tarvik/last", path.toLocal8Bit());
                  return path.startsWith(cacheHome + "/morlux-tarvik/{") && path.endsWith("}.txt") ? 0 : 1;
              }),
              0);
    copy = QString::fromLocal8Bit(readFileBytes(cacheHome + "/morlux-tarvik/last"));
    ASSERT_TRUE(QFileInfo::exists(copy));
    EXPECT_EQ(QFileInfo(cacheHome + "/morlux-tarvik").permissions() & 0x0077, 0);
    // Asking for the folder in a new process is enough to set off the pending deletions. The copy
    // still existed before this line and must be gone after it.
    EXPECT_EQ(inChild([&] { return internetCacheFolder().isEmpty() ? 1 : 0; }), 0);
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_EQ(readFileBytes(outside), "stays");
}

TEST(CommandClient, SendWithoutServiceFailsAndTwoSendsAreTwoConnections)
{
    TempMachineRoot root;
    // Nothing listens yet, so the send has to report failure. The recorder is made only afterwards
    // for this reason.
    EXPECT_FALSE(CmdClient().send(PipePause));
    CommandRecorder recorder;
    ASSERT_TRUE(recorder.listening());
    // Each send uses a client of its own. The recorder has to notice the end of the first
    // connection before it accepts the second, and the order of the commands is kept.
    EXPECT_TRUE(CmdClient().send(PipePause));
    EXPECT_TRUE(CmdClient().send(PipeResume));
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePause, PipeResume}));
}

}  // namespace

namespace {


TEST_F(LoopBrowseFixture, HiddenFoldersFollowTheViewOptionAndFilesRestore)
{
    SKIP_UNLESS_VOLUME(*loop);
    QDir().mkpath(volume + "/docs/.secret");
    QDir().mkpath(volume + "/docs/shown");
    addDentry(2, ".secret", volume + "/docs/.secret");
    addDentry(2, "shown", volume + "/docs/shown");
    auto docs = folderAt(2, "docs");
    // Unlike in BrowseFixture, the volume is a mounted filesystem with the catalog's id, so the
    // disk is asked and the folder with the leading dot is left out until the option is on.
    EXPECT_EQ(names(list(*docs)), QStringList{"shown"});
    EXPECT_TRUE(docs->invokeVerb("Show Hidden Folders", {}));
    EXPECT_EQ(names(list(*docs)), (QStringList{".secret", "shown"}));
    EXPECT_TRUE(docs->invokeVerb("Hide Hidden Folders", {}));

    const QString path = volume + "/docs/shown/v.txt";
    const QByteArray bytes = randomBytes(70000, 12);
    writeFileBytes(path, bytes);
    // nextDentry - 1 is the id of the last entry added, "shown".
    const int64_t id = addVersion(nextDentry - 1, "v.txt", path, "2009-03-14 12:00:00");
    QFile::remove(path);
    auto item = makeRef<CMorluxFileItem>(id, "v.txt", kVolid);
    // The item hangs below docs although its version belongs to docs/shown. The file still comes
    // back in docs/shown, so the target is taken from the catalog and not from the item's parent.
    item->setParentFolder(docs.get());
    EXPECT_TRUE(docs->invokeVerb("Restore", {item}));
    EXPECT_EQ(readFileBytes(path), bytes);
}

}  // namespace

namespace {

// A user who owns a protected folder cannot steer an administrator's restore
// onto what only root may write.
class HostileUserFixture : public LoopBrowseFixture {
protected:
    void SetUp() override
    {
        LoopBrowseFixture::SetUp();
        // Stops without a volume or without the user's account. The tests of this fixture begin
        // with SKIP_UNLESS_READY, which skips in both cases.
        if (!loop || !loop->available() || !user.made())
            return;
        rootOnly = volume + "/root-only";
        QDir().mkpath(rootOnly);
        ::chmod(nativePath(rootOnly).c_str(), 0700);
        writeFileBytes(rootOnly + "/precious", "root's own");
        ::chown(nativePath(volume + "/docs").c_str(), user.uid(), user.gid());
        TestUser::letThrough(volume + "/docs/x");
    }

    // Runs the restore of the selection, answering every question "Yes to all".
    void restore(const Ref<CMorluxNSEFolder>& folder, const Selection& selection)
    {
        // The first answer is for an overwrite question, the second for the report of failed
        // files. Whatever was not asked for is dropped after the run. The verb's result is not
        // looked at: the tests judge by the disk and the log.
        site.scripts.push_back([](const MessageBoxView&, IMessageBoxController& box) { box.click(IDYESTOALL); });
        site.scripts.push_back([](const MessageBoxView&, IMessageBoxController& box) { box.click(IDNO); });
        folder->invokeVerb("Restore", selection);
        site.scripts.clear();
    }

    QByteArray restoreLog() const { return readFileBytes(restoreLogPath()); }

    // Hides the member of the same name in BrowseFixture, which goes on keeping the user
    // configuration in a temporary folder.
    TestUser user;
    QString rootOnly;
};

// A macro because skipping leaves only the function it stands in, so the checks have to be
// expanded in the test's own body. The do-while makes them one statement.
#define SKIP_UNLESS_READY()          \
    do {                             \
        SKIP_UNLESS_VOLUME(*loop);   \
        SKIP_UNLESS_USER(user);      \
    } while (0)

TEST_F(HostileUserFixture, LinksTheUserPlantsAreReplacedOrRefusedNeverFollowed)
{
    SKIP_UNLESS_READY();
    CommandRecorder recorder;
    QDir().mkpath(volume + "/docs/sub");
    const int64_t sub = addDentry(2, "sub", volume + "/docs/sub");
    writeFileBytes(volume + "/docs/sub/inner.txt", "inner, backed up");
    const int64_t inner = addVersion(sub, "inner.txt", volume + "/docs/sub/inner.txt", "2009-03-14 12:00:00");
    writeFileBytes(volume + "/docs/target.txt", "target, backed up");
    const int64_t target = addVersion(2, "target.txt", volume + "/docs/target.txt", "2009-03-14 12:00:00");
    writeFileBytes(volume + "/docs/planted.txt", "planted, backed up");
    const int64_t planted = addVersion(2, "planted.txt", volume + "/docs/planted.txt", "2009-03-14 12:00:00");
    // The files were written by root. They are given to the user, who then has to be able to
    // remove the folder with its content and replace the files.
    for (const char* name : {"sub", "sub/inner.txt", "target.txt", "planted.txt"})
        ASSERT_EQ(::chown(nativePath(volume + "/docs/" + name).c_str(), user.uid(), user.gid()), 0);

    // The user swaps a link in for the backed-up folder, puts one at a
    // restored file's name and one at the name a restore used to write first.
    const std::string docs = nativePath(volume + "/docs");
    const std::string precious = nativePath(rootOnly + "/precious");
    // Runs as the user. The steps are joined with &&, so the first that fails ends the chain and
    // the child returns 1, which fails the test before any restore.
    ASSERT_EQ(user.run([&] {
        const bool ok = QDir(volume + "/docs/sub").removeRecursively() &&
                        ::symlink(nativePath(rootOnly).c_str(), (docs + "/sub").c_str()) == 0 &&
                        ::unlink((docs + "/target.txt").c_str()) == 0 &&
                        ::symlink(precious.c_str(), (docs + "/target.txt").c_str()) == 0 &&
                        ::unlink((docs + "/planted.txt").c_str()) == 0 &&
                        ::symlink(precious.c_str(), (docs + "/planted.txt.tarvik-tmp").c_str()) == 0;
        return ok ? 0 : 1;
    }), 0);

    auto docsFolder = folderAt(2, "docs");
    Selection selection;
    // All three items hang below docs, also the one from docs/sub; the way to inner.txt therefore
    // goes through the folder that is now a link.
    for (int64_t id : {inner, target, planted}) {
        auto item = makeRef<CMorluxFileItem>(id, id == inner ? "inner.txt" : id == target ? "target.txt" : "planted.txt",
                                             kVolid);
        item->setParentFolder(docsFolder.get());
        selection.push_back(item);
    }
    restore(docsFolder, selection);

    // The two checks on root-only cover both kinds of link: the existing file was not written
    // through a file link, and no new file was created through the folder link.
    EXPECT_EQ(readFileBytes(rootOnly + "/precious"), "root's own");
    EXPECT_FALSE(QFileInfo::exists(rootOnly + "/inner.txt"));
    // The folder link was refused, and the run says so.
    EXPECT_TRUE(QFileInfo(volume + "/docs/sub").isSymLink());
    EXPECT_TRUE(restoreLog().contains((volume + "/docs/sub/inner.txt").toUtf8())) << restoreLog().toStdString();
    // A link at a file's name is replaced by the restored file.
    EXPECT_FALSE(QFileInfo(volume + "/docs/target.txt").isSymLink());
    EXPECT_EQ(readFileBytes(volume + "/docs/target.txt"), "target, backed up");
    EXPECT_EQ(readFileBytes(volume + "/docs/planted.txt"), "planted, backed up");
}

TEST_F(HostileUserFixture, OwnerAndModeComeBackAndAnOldCatalogRestoresAsBefore)
{
    SKIP_UNLESS_READY();
    CommandRecorder recorder;
    const QString key = volume + "/docs/key.pem";
    const QString old = volume + "/docs/old.txt";
    const QString empty = volume + "/docs/.keep";
    writeFileBytes(key, "private key");
    writeFileBytes(old, "from an old catalog");
    writeFileBytes(empty, QByteArray());
    ASSERT_EQ(::chown(nativePath(key).c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chmod(nativePath(key).c_str(), 0600), 0);
    const int64_t keyId = addVersion(2, "key.pem", key, "2009-03-14 12:00:00");
    const int64_t oldId = addVersion(2, "old.txt", old, "2009-03-14 12:00:00");
    const int64_t emptyId = addVersion(2, ".keep", empty, "2009-03-14 12:00:00");
    // The fixture's catalog has no table of owners and modes, like a catalog from before they were
    // recorded. The table is created here and gets a row for key.pem alone, so one run meets both
    // cases.
    catalogExec("CREATE TABLE owner_file_# (file_id INTEGER PRIMARY KEY, mode INTEGER NOT NULL, uid INTEGER NOT NULL, "
                "gid INTEGER NOT NULL)");
    catalogExec("INSERT INTO owner_file_# VALUES (?, ?, ?, ?)",
                {qint64(keyId), 0600, qint64(user.uid()), qint64(user.gid())});
    // All three files are gone before the run, so what is checked below was created by the restore
    // and not kept.
    for (const QString& path : {key, old, empty})
        QFile::remove(path);

    auto docsFolder = folderAt(2, "docs");
    Selection selection;
    for (const auto& [id, name] : {std::pair{keyId, "key.pem"}, std::pair{oldId, "old.txt"}, std::pair{emptyId, ".keep"}}) {
        auto item = makeRef<CMorluxFileItem>(id, name, kVolid);
        item->setParentFolder(docsFolder.get());
        selection.push_back(item);
    }
    restore(docsFolder, selection);

    struct stat st {};
    ASSERT_EQ(::stat(nativePath(key).c_str(), &st), 0);
    // 07777 includes the set-id and sticky bits, so the check also fails if one of them was added.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_gid, user.gid());
    EXPECT_EQ(readFileBytes(key), "private key");
    // No recorded mode: made as restores always made it.
    ASSERT_EQ(::stat(nativePath(old).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // No owner was recorded, so the file belongs to root, who runs the restore.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(readFileBytes(old), "from an old catalog");
    // The empty file has to come back as a real file of size 0, not be left out for having no
    // content.
    ASSERT_TRUE(QFileInfo(empty).isFile());
    EXPECT_EQ(QFileInfo(empty).size(), 0);
}

TEST_F(HostileUserFixture, RestoredFolderGetsItsOwnerModeAndTimeAfterItsFiles)
{
    SKIP_UNLESS_READY();
    CommandRecorder recorder;
    const QString folder = volume + "/docs/private";
    QDir().mkpath(folder);
    writeFileBytes(folder + "/inside.txt", "inside");
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1236000000);
    ASSERT_EQ(::chmod(nativePath(folder).c_str(), 0710), 0);
    {
        // UTIME_OMIT leaves the access time alone and sets only the modification time. This must
        // come after inside.txt was written, because a new entry changes its folder's time, and
        // before addDentry reads the attributes.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1236000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, nativePath(folder).c_str(), times, 0), 0);
    }
    const int64_t privateId = addDentry(2, "private", folder);
    addVersion(privateId, "inside.txt", folder + "/inside.txt", "2009-03-14 12:00:00");
    catalogExec("CREATE TABLE owner_dentry_# (dentry_id INTEGER PRIMARY KEY, mode INTEGER NOT NULL, "
                "uid INTEGER NOT NULL, gid INTEGER NOT NULL)");
    // The recorded owner is the user although root made the folder, so a restore that merely kept
    // its own ids would be noticed.
    catalogExec("INSERT INTO owner_dentry_# VALUES (?, ?, ?, ?)",
                {qint64(privateId), 0710, qint64(user.uid()), qint64(user.gid())});
    ASSERT_TRUE(QDir(folder).removeRecursively());

    auto docsFolder = folderAt(2, "docs");
    auto privateFolder = makeRef<CMorluxNSEFolder>(privateId, "private", kVolid);
    privateFolder->setParentFolder(docsFolder.get());
    restore(docsFolder, {privateFolder});

    EXPECT_EQ(readFileBytes(folder + "/inside.txt"), "inside");
    struct stat st {};
    ASSERT_EQ(::stat(nativePath(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    EXPECT_EQ(st.st_uid, user.uid());
    // Creating inside.txt changes the folder's time, so the recorded time can be there only if it
    // was set after the file was written.
    EXPECT_EQ(st.st_mtim.tv_sec, when.toSecsSinceEpoch());
}

TEST_F(HostileUserFixture, RestoreToAnUnmountedVolumeWritesNothingAndSaysWhy)
{
    SKIP_UNLESS_READY();
    CommandRecorder recorder;
    const QString path = volume + "/docs/u.txt";
    writeFileBytes(path, "on the volume");
    const int64_t id = addVersion(2, "u.txt", path, "2009-03-14 12:00:00");
    rootOnly.clear();
    ASSERT_TRUE(loop->unmount());
    // The bare mount-point folder left behind, as after a failed mount.
    ASSERT_TRUE(QDir().mkpath(volume));

    auto docsFolder = folderAt(2, "docs");
    auto item = makeRef<CMorluxFileItem>(id, "u.txt", kVolid);
    item->setParentFolder(docsFolder.get());
    restore(docsFolder, {item});

    // Hidden entries are listed too, so a folder docs or a temporary file created in the bare
    // mount point would be found.
    EXPECT_TRUE(QDir(volume).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    // Other tests may have a volume of the same id mounted elsewhere meanwhile.
    EXPECT_TRUE(restoreLog().contains("u.txt, not restored: the backed-up volume is "))
        << restoreLog().toStdString();
    // rmdir removes the folder only while it is empty.
    QDir().rmdir(volume);
}

TEST_F(HostileUserFixture, OversizedOrLinkedObjectsNeverReachTheDestination)
{
    SKIP_UNLESS_READY();
    CommandRecorder recorder;
    const QString big = volume + "/docs/big.txt";
    const QString linked = volume + "/docs/linked.txt";
    writeFileBytes(big, compressibleBytes(50000, 4));
    const int64_t bigId = addVersion(2, "big.txt", big, "2009-03-14 12:00:00");
    // The catalog says the file was smaller than what the object holds.
    catalogExec("UPDATE image SET img_size=1000 WHERE md5=?", {lastMd5});
    writeFileBytes(linked, compressibleBytes(30000, 5));
    const int64_t linkedId = addVersion(2, "linked.txt", linked, "2009-03-14 12:00:00");
    // The object's name in the store is a link to a copy of it.
    const QString object = FileStore::objectPath(store->dataDir(), lastMd5);
    ASSERT_TRUE(QFile::rename(object, object + ".elsewhere"));
    // The content behind the link is correct, so a refusal can only be due to the object being a
    // link.
    ASSERT_EQ(::symlink(nativePath(object + ".elsewhere").c_str(), nativePath(object).c_str()), 0);
    writeFileBytes(big, "original big");
    writeFileBytes(linked, "original linked");

    auto docsFolder = folderAt(2, "docs");
    Selection selection;
    for (const auto& [id, name] : {std::pair{bigId, "big.txt"}, std::pair{linkedId, "linked.txt"}}) {
        auto item = makeRef<CMorluxFileItem>(id, name, kVolid);
        item->setParentFolder(docsFolder.get());
        selection.push_back(item);
    }
    restore(docsFolder, selection);

    EXPECT_EQ(readFileBytes(big), "original big");
    EXPECT_EQ(readFileBytes(linked), "original linked");
    // Hidden entries are included, so a temporary file left by either refused restore would show
    // up as a third name.
    EXPECT_EQ(QDir(volume + "/docs").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"big.txt", "linked.txt"}));
}

// Every file below a folder (paths relative to it) with its bytes, and any
// private file a restore left behind.
QMap<QString, QByteArray> treeBelow(const QString& folder, QStringList* leftovers = nullptr)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A leftover is reported by name and is also put into the map, so a comparison with the
        // originals fails even when no list is passed.
        if (path.endsWith(".tarvik-tmp") && leftovers)
            *leftovers << path;
        files.insert(QDir(folder).relativeFilePath(path), readFileBytes(path));
    }
    return files;
}

// A tree of folders and files backed up into the fixture's store: docs with
// the subfolders a (with a/deep) and b, a few files in each.
class TreeFixture : public LoopBrowseFixture {
protected:
    struct Folder {
        int64_t parent;
        const char* name;
        int files;
    };

    void SetUp() override
    {
        LoopBrowseFixture::SetUp();
        if (!loop || !loop->available())
            return;
        // "a" must come before "a/deep", because addFolder looks up the parent's id among the
        // folders already added. With the six files in docs itself the tree has 9 + 7 + 11 + 6 =
        // 33 files.
        for (const auto& [relative, files] : {std::pair{"a", 9}, std::pair{"a/deep", 7}, std::pair{"b", 11}})
            addFolder(relative, files);
        addFiles(2, "", 6);
    }

    void addFolder(const QString& relative, int files)
    {
        const QString path = volume + "/docs/" + relative;
        QDir().mkpath(path);
        // "a/deep" is split at its last separator: "a" gives the parent's id and "deep" the
        // entry's name. A path without a separator lies directly below docs, entry 2.
        const int64_t parent = relative.contains('/') ? ids.value(relative.section('/', 0, -2)) : 2;
        ids.insert(relative, addDentry(parent, relative.section('/', -1), path));
        addFiles(ids.value(relative), relative, files);
    }

    // Files of every kind of size, each with its own bytes.
    void addFiles(int64_t dentry, const QString& relative, int count)
    {
        for (int i = 0; i < count; ++i) {
            const QString name = relative.isEmpty() ? QString("top%1.bin").arg(i) : QString("f%1.bin").arg(i);
            const QString path = volume + "/docs/" + (relative.isEmpty() ? "" : relative + "/") + name;
            // The seed grows with the number of files made so far, so files with equal numbers in
            // different folders do not get the same sequence.
            const quint32 seed = static_cast<quint32>(1000 + originals.size());
            const qsizetype sizes[] = {0, 1, 4096, 70000, 300000};
            // Every third file is compressible and nine bytes longer. File 0 gets 0 + 9 = 9 bytes
            // of text, file 4 gets 300000 random bytes, and file 5 gets 0 random bytes and is the
            // empty one.
            const QByteArray bytes = i % 3 ? randomBytes(sizes[i % 5], seed) : compressibleBytes(sizes[i % 5] + 9, seed);
            writeFileBytes(path, bytes);
            fileIds.insert(QDir(volume + "/docs").relativeFilePath(path), addVersion(dentry, name, path, "2009-03-14 12:00:00"));
            md5s.insert(QDir(volume + "/docs").relativeFilePath(path), lastMd5);
            originals.insert(QDir(volume + "/docs").relativeFilePath(path), bytes);
        }
    }

    void damage(const QString& relative)
    {
        // Works on the object and not on the file, so all names with the same content are hit.
        const QString object = FileStore::objectPath(store->dataDir(), md5s.value(relative));
        QByteArray bytes = readFileBytes(object);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
        writeFileBytes(object, bytes);
    }

    // Restores docs from the volume's folder through the site.
    bool restoreDocs(ScriptedSite& through)
    {
        // New folder objects for each run, with the given site at their root, so windows and
        // questions go to the site the test chose.
        auto volumeRoot = makeRef<CMorluxNSEFolder>();
        volumeRoot->SetSite(&through);
        auto volumeFolder = makeRef<CMorluxNSEFolder>(1, "Data", kVolid);
        volumeFolder->setParentFolder(volumeRoot.get());
        auto docs = makeRef<CMorluxNSEFolder>(2, "docs", kVolid);
        docs->setParentFolder(volumeFolder.get());
        return volumeFolder->invokeVerb("Restore", {docs});
    }

    QHash<QString, int64_t> ids;
    QHash<QString, int64_t> fileIds;
    QHash<QString, QString> md5s;
    QMap<QString, QByteArray> originals;
};

// The workers finish in any order; the tree comes back byte for byte and
// the restore log lists its failures in the order of the walk (subfolders
// first, then files, by name), the walking thread's own lines among them.
TEST_F(TreeFixture, ParallelRunGivesTheTreeBackAndItsLogInTheOrderOfTheWalk)
{
    SKIP_UNLESS_VOLUME(*loop);
    CommandRecorder recorder;
    // These four have content that no other file of the tree shares. The empty files of the
    // different folders have one object in common, and damaging that would fail several files at
    // once.
    for (const char* relative : {"top4.bin", "b/f7.bin", "a/deep/f2.bin", "a/f0.bin"})
        damage(relative);
    // A name the catalog holds that can never be a file name here.
    addVersion(ids.value("a"), "x/y", volume + "/docs/a/f1.bin", "2009-03-14 12:00:00");
    // originals now holds just what has to come back: 33 - 4 = 29 files.
    for (const char* gone : {"top4.bin", "b/f7.bin", "a/deep/f2.bin", "a/f0.bin"})
        originals.remove(gone);
    // Removed only now, because damage and addVersion above needed the store and the source file
    // a/f1.bin.
    ASSERT_TRUE(QDir(volume + "/docs").removeRecursively());
    ASSERT_TRUE(QDir().mkpath(volume + "/docs"));

    // The count the window shows last, kept beyond the window.
    struct CountingDialog : RecordingProgressDialog {
        QString* shown = nullptr;
        HRESULT setLine(int line, const QString& text, bool compact) override
        {
            if (line == 3)
                *shown = text;
            return RecordingProgressDialog::setLine(line, text, compact);
        }
    };
    class CountingSite : public ScriptedSite {
    public:
        std::unique_ptr<IProgressDialog> createProgressDialog() override
        {
            auto dialog = std::make_unique<CountingDialog>();
            dialog->shown = &count;
            return dialog;
        }
        QString count;
    } counting;
    // docs is empty, so no overwrite question comes up and the one answer is for the report.
    counting.scripts.push_back([](const MessageBoxView&, IMessageBoxController& box) { box.click(IDNO); });
    EXPECT_FALSE(restoreDocs(counting)) << "a run with failed files reports them";
    EXPECT_EQ(counting.lastView.text, nseString(IDS_RESTORE_REPORT).replace("%d", "5"));
    // 29 restored of 34: the four damaged files and the unusable name count in the total but not
    // as restored.
    EXPECT_EQ(counting.count, QString("File(s) Restored:%1/%2").arg(originals.size()).arg(originals.size() + 5));

    QStringList leftovers;
    EXPECT_EQ(treeBelow(volume + "/docs", &leftovers), originals);
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(' ').toStdString();
    const QString docs = volume + "/docs/";
    const QString failed = ",restore failed, please try to restore the file again.";
    const QString damaged = "    reason: the content did not match its MD5";
    // The walk goes down before it lists files: a/deep, then the files of a with f0.bin before
    // x/y, then b, and last the files of docs itself. The unusable name has no path, so its line
    // stands without the folder.
    EXPECT_EQ(QString::fromLatin1(readFileBytes(restoreLogPath())).split('\n', Qt::SkipEmptyParts),
              (QStringList{docs + "a/deep/f2.bin" + failed, damaged, docs + "a/f0.bin" + failed, damaged,
                           "x/y, no path on its volume, not restored", docs + "b/f7.bin" + failed, damaged,
                           docs + "top4.bin" + failed, damaged}));
    EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));
}

// A Cancel in the window, or the pause flag set by anyone, while many files
// are in the workers' hands: the walk stops, every worker drops its file,
// nothing is published after the run returned, no private file is left and
// whatever is there is whole. The service is resumed, and the next run
// restores everything.
TEST_F(TreeFixture, CancelOrPauseStopsEveryWorkerAndLeavesOnlyWholeFiles)
{
    SKIP_UNLESS_VOLUME(*loop);
    QDir().mkpath(volume + "/docs/bulk");
    ids.insert("bulk", addDentry(2, "bulk", volume + "/docs/bulk"));
    // 24 files of 128 KB that do not compress, in addition to the 33 of the fixture, so the run is
    // still busy when it is stopped. Numbers with two digits keep the order of names equal to that
    // of the numbers.
    for (int i = 0; i < 24; ++i) {
        const QString path = QString("%1/docs/bulk/g%2.bin").arg(volume).arg(i, 2, 10, QChar('0'));
        const QByteArray bytes = randomBytes(128 * 1024, 5000 + i);
        writeFileBytes(path, bytes);
        addVersion(ids.value("bulk"), QFileInfo(path).fileName(), path, "2009-03-14 12:00:00");
        originals.insert("bulk/" + QFileInfo(path).fileName(), bytes);
    }
    // Stops the run at the walk's tenth look at the window: files are being
    // handed out then, most of them still to come.
    struct StoppingDialog : RecordingProgressDialog {
        bool byPause = false;
        int looks = 0;
        bool hasUserCancelled() override
        {
            // In the pause case the window never reports a Cancel; the flag alone has to stop the
            // run. It is raised once, at the tenth look.
            if (++looks == 10 && byPause)
                engineState().pause = true;
            return !byPause && looks >= 10;
        }
    };
    class StoppingSite : public ScriptedSite {
    public:
        explicit StoppingSite(bool byPause) : byPause_(byPause) {}
        std::unique_ptr<IProgressDialog> createProgressDialog() override
        {
            auto dialog = std::make_unique<StoppingDialog>();
            dialog->byPause = byPause_;
            return dialog;
        }

    private:
        bool byPause_;
    };
    for (const bool byPause : {false, true}) {
        SCOPED_TRACE(byPause ? "pause flag" : "Cancel");
        CommandRecorder recorder;
        ASSERT_TRUE(QDir(volume + "/docs").removeRecursively());
        ASSERT_TRUE(QDir().mkpath(volume + "/docs"));
        StoppingSite stopping(byPause);
        // A stopped run returns true in both cases, like the cancelled run of a single file.
        EXPECT_TRUE(restoreDocs(stopping));
        EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));

        QStringList leftovers;
        const QMap<QString, QByteArray> restored = treeBelow(volume + "/docs", &leftovers);
        EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(' ').toStdString();
        // Of 57 files fewer than 57 / 2 = 28 may be there. More would mean that the run went on
        // after the stop.
        EXPECT_LT(restored.size(), originals.size() / 2);
        for (auto it = restored.begin(); it != restored.end(); ++it)
            EXPECT_EQ(it.value(), originals.value(it.key())) << it.key().toStdString();
        // Gives a worker that is still busy the time to publish a file; the second look at the
        // tree would then differ from the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(treeBelow(volume + "/docs"), restored) << "a worker went on after the run";

        site.scripts.push_back([](const MessageBoxView&, IMessageBoxController& box) { box.click(IDYESTOALL); });
        // The test does not lower the pause flag itself, so this run also shows that a flag raised
        // during the last one does not stop the next. Files already there are overwritten by Yes
        // to all.
        EXPECT_TRUE(restoreDocs(site));
        site.scripts.clear();
        EXPECT_EQ(treeBelow(volume + "/docs"), originals);
        EXPECT_EQ(recorder.commands(), (std::vector<int32_t>{PipePauseWhileConnected, PipeResume}));
    }
}

}  // namespace

namespace {

// The browser running as root for someone's desktop (pkexec): whatever it
// opens is shown by a viewer running as that user, on a copy that only that
// user can read.
class DesktopUserFixture : public BrowseFixture {
protected:
    void SetUp() override
    {
        BrowseFixture::SetUp();
        if (!desktop.made())
            return;
        // useradd -M made no home: one in this test's root.
        home = root.path("/home/") + desktop.name();
        ASSERT_TRUE(QDir().mkpath(home));
        // The home belongs to the desktop user and has mode 0700, as a private home would. usermod
        // then enters it in the account, where the browser can find it.
        ASSERT_EQ(::chown(nativePath(home).c_str(), desktop.uid(), desktop.gid()), 0);
        ::chmod(nativePath(home).c_str(), 0700);
        TestUser::letThrough(home + "/x");
        ASSERT_TRUE(runCommand("usermod", {"-d", home, desktop.name()}));
        // The viewer's stand-in says who it runs as, what it was given and
        // what it could read of it.
        records = root.path("/records");
        ASSERT_TRUE(QDir().mkpath(records));
        ::chmod(nativePath(records).c_str(), 0777);
        const QString opener = root.path("/viewer.sh");
        // "who" is written under another name and renamed when complete, and "read" is finished
        // before that. A test that sees "who" can therefore read both files without catching them
        // half written.
        writeFileBytes(opener, ("#!/bin/sh\ncat \"$1\" > " + records + "/read\n{ id -u; echo \"$1\"; } > " + records +
                                "/who.part\nmv " + records + "/who.part " + records + "/who\n")
                                   .toLocal8Bit());
        ::chmod(nativePath(opener).c_str(), 0755);
        TestUser::letThrough(opener);
        RegistryKey key;
        ASSERT_EQ(key.openOrCreate("SOFTWARE\\MorluxTarvik"), 0);
        key.writeText("OPENER_COMMAND", opener);
        for (const char* name : {"PKEXEC_UID", "SUDO_UID"})
            saved.emplace_back(name, qgetenv(name));
        // Tells the browser, running as root, which user's desktop it belongs to. SUDO_UID is
        // removed so that a value from the test run's own sudo cannot name someone else.
        qputenv("PKEXEC_UID", QByteArray::number(desktop.uid()));
        qunsetenv("SUDO_UID");
    }

    void TearDown() override
    {
        // If SetUp returned early, nothing was saved and nothing is changed here. A variable that
        // was empty before is removed and not set to an empty value.
        for (const auto& [name, value] : saved) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }

    struct Seen {
        uid_t user = 0;
        QString path;
        QByteArray bytes;
    };
    // What the viewer saw, once it has run.
    std::optional<Seen> viewerSeen()
    {
        const QString who = records + "/who";
        // The viewer is a separate process, so its result is waited for up to the limit; no value
        // means that it never finished.
        if (!testsupport::waitUntil([&] { return QFileInfo::exists(who); }, testsupport::kEventLimitMs))
            return std::nullopt;
        // Exactly two lines are expected, the user id and the path of the copy; anything else
        // counts as not seen.
        const QStringList lines = QString::fromLocal8Bit(readFileBytes(who)).split('\n', Qt::SkipEmptyParts);
        if (lines.size() != 2)
            return std::nullopt;
        return Seen{lines[0].toUInt(), lines[1], readFileBytes(records + "/read")};
    }

    // The copy is the desktop user's alone: theirs, 0400, and another user
    // cannot open it.
    void expectPrivateCopy(const QString& copy)
    {
        struct stat status {};
        // lstat and not stat, so a link in place of the copy is seen as a link and fails the check
        // for a regular file.
        ASSERT_EQ(::lstat(nativePath(copy).c_str(), &status), 0) << copy.toStdString();
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, desktop.uid());
        EXPECT_EQ(status.st_mode & 07777, 0400u);
        const std::string path = nativePath(copy);
        const int stranger = runAsNobody([&] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            // The open has to fail with EACCES. A copy that is merely missing gives another error
            // and does not pass for a protected one.
            return fd < 0 && errno == EACCES ? 0 : 1;
        });
        EXPECT_EQ(stranger, 0) << "another user can read " << copy.toStdString();
    }

    TestUser desktop;
    QString home;
    QString records;
    std::vector<std::pair<const char*, QByteArray>> saved;
};

TEST_F(DesktopUserFixture, OpenShowsTheVersionAsTheDesktopUser)
{
    SKIP_UNLESS_USER(desktop);
    const QString path = volume + "/docs/plan.txt";
    const QByteArray bytes = compressibleBytes(30000, 7);
    writeFileBytes(path, bytes);
    const int64_t id = addVersion(2, "plan.txt", path, "2009-03-14 12:00:00");
    auto docs = folderAt(2, "docs");
    auto item = makeRef<CMorluxFileItem>(id, "plan.txt", kVolid);
    item->setParentFolder(docs.get());

    ASSERT_TRUE(docs->invokeVerb("open", {item}));
    const std::optional<Seen> seen = viewerSeen();
    ASSERT_TRUE(seen) << "the viewer never ran";
    EXPECT_EQ(seen->user, desktop.uid());
    EXPECT_EQ(seen->bytes, bytes);
    // The copy lies in the desktop user's own cache folder, not in that of root, who made it.
    EXPECT_TRUE(seen->path.startsWith(home + "/.cache/morlux-tarvik/{")) << seen->path.toStdString();
    expectPrivateCopy(seen->path);
    // Deleted at the next start, by whichever browser comes first.
    const QString pending = home + "/.cache/morlux-tarvik/pending-deletions";
    EXPECT_TRUE(readFileBytes(pending).contains(seen->path.toLocal8Bit()));
    // The list of pending deletions belongs to the user too, so a browser the user starts without
    // root can work through it.
    EXPECT_EQ(QFileInfo(pending).ownerId(), desktop.uid());

    // A link the user puts in the way is never written through.
    const QString rootOnly = root.path("/root-only");
    ASSERT_TRUE(QDir().mkpath(rootOnly));
    ::chmod(nativePath(rootOnly).c_str(), 0700);
    const std::string cache = nativePath(home + "/.cache");
    // The user replaces the whole cache folder with a link to a folder only root may enter.
    // Opening must then fail, and the folder behind the link has to stay empty.
    ASSERT_EQ(desktop.run([&] {
        return QDir(home + "/.cache").removeRecursively() && ::symlink(nativePath(rootOnly).c_str(), cache.c_str()) == 0
                   ? 0
                   : 1;
    }), 0);
    EXPECT_FALSE(docs->invokeVerb("open", {item}));
    EXPECT_TRUE(QDir(rootOnly).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(DesktopUserFixture, TheListOfFailedFilesIsShownAsTheDesktopUser)
{
    SKIP_UNLESS_USER(desktop);
    CommandRecorder recorder;
    // The folder is not a mounted volume of that id: the file fails.
    const QString path = volume + "/docs/f.txt";
    writeFileBytes(path, "backed up");
    const int64_t id = addVersion(2, "f.txt", path, "2009-03-14 12:00:00");
    auto docs = folderAt(2, "docs");
    auto item = makeRef<CMorluxFileItem>(id, "f.txt", kVolid);
    item->setParentFolder(docs.get());
    // Both scripts choose by the box's text: the one that offers the list gets Yes, any other gets
    // Yes to all. So it does not matter whether an overwrite question comes before the report.
    for (int box = 0; box < 2; ++box)
        site.scripts.push_back([](const MessageBoxView& view, IMessageBoxController& controller) {
            controller.click(view.text.contains("view the list") ? IDYES : IDYESTOALL);
        });
    EXPECT_FALSE(docs->invokeVerb("Restore", {item}));
    const QByteArray log = readFileBytes(restoreLogPath());
    ASSERT_TRUE(log.contains("f.txt")) << log.toStdString();

    const std::optional<Seen> seen = viewerSeen();
    ASSERT_TRUE(seen) << "the viewer never ran";
    EXPECT_EQ(seen->user, desktop.uid());
    // The viewer got the complete restore log, but through a private copy, since expectPrivateCopy
    // wants a file that is owned by the desktop user and closed to others.
    EXPECT_EQ(seen->bytes, log);
    expectPrivateCopy(seen->path);
}

}  // namespace
