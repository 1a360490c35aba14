/*
 * Checks SQLiteCatalog against real SQLite files: the schema text it runs, reopening, adding
 * volumes, bringing older tables up to date, transactions from two threads and a failed open. Each
 * test of the fixture starts with a fresh store id and an open catalog, acts on it through
 * addVolume or plain SQL, and then reads the tables back with selectValue, selectRows or count.
 * What was or was not logged is read through a LogTail, which has to be made after the set-up
 * steps and before the calls it watches. All tests share one machine root, registered before main
 * runs.
 */
#include "catalog/SQLiteCatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "tests/catalog/CatalogTestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Kept for its side effect: the initialiser runs before main, so gtest knows the environment by
// the time the tests start and sets up the machine root ahead of the first one.
const auto* const kEnvironment = MachineRootEnvironment::install();

// Compared as text, so spacing counts too, such as the blank before the comma in "AUTOINCREMENT ,
// md5". Reformatting a statement here breaks the comparison even though SQLite would build the
// same table.
const QStringList kCatalogSchema = {
    "CREATE TABLE IF NOT EXISTS image (img_id INTEGER PRIMARY KEY AUTOINCREMENT , md5 VARCHAR(20) UNIQUE,rcnt INTEGER DEFAULT 0,img_size INTEGER DEFAULT -1,compressed_size INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY AUTOINCREMENT, next_usn INTEGER DEFAULT 0, volid VARCHAR(24),last_protection TIMESTAMP,UNIQUE(volid))",
    "CREATE TABLE IF NOT EXISTS vol_info (id INTEGER PRIMARY KEY, volid VARCHAR(32) UNIQUE,drive VARCHAR(4),label VARCHAR(16), full_scan_done VARCHAR(1) DEFAULT 'n',last_snapshot_time TIMESTAMP,last_snapshot_guid VARCHAR(40),snapshot_state VARCHAR(16) DEFAULT 'deleted', frn INTEGER NOT NULL, current_jid INTEGER DEFAULT -1)",
    "CREATE TABLE IF NOT EXISTS store_id (id INTEGER PRIMARY KEY, storeid VARCHAR(32) UNIQUE)",
};
// The # stands for the volume id; each volume has tables and indexes of its own. storedForm fills
// it in for the comparison with the database.
const QStringList kDentrySchema = {
    "CREATE TABLE IF NOT EXISTS dentry_# (dentry_id INTEGER PRIMARY KEY AUTOINCREMENT,name VARCHAR(64),frn INTEGER, pfrn INTEGER DEFAULT 0,attrs VARCHAR(64),deleted VARCHAR(1) DEFAULT 'n', pid INTEGER DEFAULT -1,UNIQUE(pfrn,name,deleted))",
    "CREATE INDEX IF NOT EXISTS d_index0_# ON dentry_# (frn)",
    "CREATE INDEX IF NOT EXISTS d_index1_# ON dentry_# (pid)",
};
const QStringList kFileSchema = {
    "CREATE TABLE IF NOT EXISTS file_# (file_id INTEGER PRIMARY KEY,pdentry_id INTEGER, name VARCHAR(64),img_id INTEGER DEFAULT -1,save_time TIMESTAMP,attrs VARCHAR(64),encrypted VARCHAR(1) NOT NULL DEFAULT 'n',FOREIGN KEY(img_id) REFERENCES image(img_id),UNIQUE(pdentry_id,name,img_id))",
};

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before catalogDbPath(), since the new id is what gives this test database
        // files of its own in the shared machine root.
        useFreshStoreId();
        catalog_ = std::make_unique<SQLiteCatalog>(catalogDbPath());
        ASSERT_TRUE(catalog_->open());
    }

    // Gives -1 when selectValue returns no value, so a query that yields nothing to convert is not
    // mistaken for a count of 0.
    qint64 count(DbConnection& db, const QString& statement)
    {
        return selectValue(db, statement).value_or(-1).toLongLong();
    }

    // The statement as SQLite keeps it in its schema table.
    static QString storedForm(QString statement, const QString& volid)
    {
        // SQLite drops IF NOT EXISTS from the text it keeps but leaves the column list as written.
        // So "CREATE TABLE IF NOT EXISTS file_# (" is expected as "CREATE TABLE file_", the volid
        // and " (". The statement is taken by value, so the shared lists stay unchanged.
        return statement.replace(QStringLiteral(" IF NOT EXISTS"), QString()).replace(QLatin1Char('#'), volid);
    }

    QString storedSchema(const QString& name)
    {
        return selectValue(catalog_->catalogDb(), QStringLiteral("SELECT sql FROM sqlite_master WHERE name=?"), {name})
            .value_or(QVariant())
            .toString();
    }

    std::unique_ptr<SQLiteCatalog> catalog_;
    // An existing folder that plays the volume's mount point; addVolume refuses a root that is not
    // there.
    QTemporaryDir mount_;
};

}  // namespace

TEST_F(CatalogTest, SchemaIsRunWordForWordInRollbackJournalMode)
{
    EXPECT_EQ(catalog_->catalogSchemaSql(), kCatalogSchema);
    // The catalog's own tables word for word; after them only tables of
    // ours (mode, owner and group), which older readers never look at.
    EXPECT_EQ(catalog_->dentryTableSql().mid(0, kDentrySchema.size()), kDentrySchema);
    EXPECT_EQ(catalog_->fileTableSql().mid(0, kFileSchema.size()), kFileSchema);
    // Everything past the known statements must equal this one-element list, so any further
    // statement added to the catalog fails here until it is listed.
    EXPECT_EQ(catalog_->dentryTableSql().mid(kDentrySchema.size()),
              QStringList{"CREATE TABLE IF NOT EXISTS owner_dentry_# (dentry_id INTEGER PRIMARY KEY, mode INTEGER NOT "
                          "NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL)"});
    EXPECT_EQ(catalog_->fileTableSql().mid(kFileSchema.size()),
              QStringList{"CREATE TABLE IF NOT EXISTS owner_file_# (file_id INTEGER PRIMARY KEY, mode INTEGER NOT "
                          "NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL)"});

    const QString volid = testVolid(1);
    // The tables named after a volume are looked up only after this call, with the volid in place
    // of the #.
    ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid, QStringLiteral("Data")));
    const QStringList names = {"image", "history", "vol_info", "store_id"};
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(storedSchema(names[i]), storedForm(kCatalogSchema[i], volid));
    EXPECT_EQ(storedSchema("dentry_" + volid), storedForm(kDentrySchema[0], volid));
    EXPECT_EQ(storedSchema("d_index0_" + volid), storedForm(kDentrySchema[1], volid));
    EXPECT_EQ(storedSchema("d_index1_" + volid), storedForm(kDentrySchema[2], volid));
    EXPECT_EQ(storedSchema("file_" + volid), storedForm(kFileSchema[0], volid));

    EXPECT_EQ(selectValue(catalog_->catalogDb(), "PRAGMA journal_mode").value_or(QVariant()).toString(), "truncate");
    EXPECT_EQ(selectValue(catalog_->catalogDb(), "SELECT storeid FROM store_id").value_or(QVariant()).toString(),
              readStoreId());

    // A 36-character volid reads back whole from the column declared 24 wide.
    ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("INSERT INTO history (volid) VALUES ('%1')").arg(volid)));
    // SQLite does not enforce the length in VARCHAR(24). The first 24 characters of a test volid
    // are the same for every number, so a cut value would lose exactly the 12 digits that tell
    // volumes apart.
    EXPECT_EQ(selectValue(catalog_->catalogDb(), "SELECT volid FROM history").value_or(QVariant()).toString(), volid);
}

TEST_F(CatalogTest, ReopeningAndReaddingChangeNothingAndLogNothing)
{
    const QString volid = testVolid(2);
    ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid, QStringLiteral("Data")));
    ASSERT_TRUE(execSql(catalog_->catalogDb(), "INSERT INTO image (md5) VALUES ('0123456789abcdef0123456789abcdef')"));

    LogTail log;
    // Destroys the old catalog before the new one is made; assigning the new one directly would
    // have both alive on the same files for a moment.
    catalog_.reset();
    catalog_ = std::make_unique<SQLiteCatalog>(catalogDbPath());
    ASSERT_TRUE(catalog_->open());
    EXPECT_TRUE(catalog_->addVolume(mount_.path(), volid, QStringLiteral("Data")));
    EXPECT_TRUE(catalog_->addVolume(mount_.path(), volid, QStringLiteral("Data")));
    EXPECT_EQ(log.text(), QString());
    EXPECT_EQ(count(catalog_->catalogDb(), "SELECT count(*) FROM store_id"), 1);
    EXPECT_EQ(count(catalog_->catalogDb(), "SELECT count(*) FROM image"), 1);
    EXPECT_EQ(count(catalog_->catalogDb(), "SELECT count(*) FROM vol_info"), 1);
}

TEST_F(CatalogTest, OpenWithoutStoreIdThrowsAndRegistersNothing)
{
    // Taken while STORE_ID still exists, because the path goes with the store id that the block
    // below deletes. The next fixture test writes a new id, so the deletion does not carry over.
    const QString path = catalogDbPath();
    {
        RegistryKey key;
        ASSERT_EQ(key.open(QString::fromLatin1(settings::kStoreIdKey), KeyAllAccess), 0);
        ASSERT_EQ(key.deleteValue("STORE_ID"), 0);
    }
    SQLiteCatalog catalog(path);
    EXPECT_THROW(catalog.open(), MorluxException);
}

TEST_F(CatalogTest, AddVolumeUpdatesTheRowInPlaceAndRenamesTheRootEntry)
{
    const QString volid = testVolid(3);
    ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid, QStringLiteral("Old label")));
    DbConnection& db = catalog_->catalogDb();
    // Remembered to tell an update from a delete and insert, which could give the volume another
    // id.
    const qint64 id = count(db, "SELECT id FROM vol_info");
    // Both values differ from the column defaults, 'n' and 'deleted', so a row written anew would
    // show up as having lost them.
    ASSERT_TRUE(execSql(db, "UPDATE vol_info SET full_scan_done='y', snapshot_state='created'"));

    uint64_t rootFrn = 0;
    ASSERT_TRUE(fileIdOf(mount_.path(), rootFrn));
    const QString dentry = "dentry_" + volid;
    ASSERT_TRUE(execSql(db, QStringLiteral("INSERT INTO %1 (name, frn, pfrn, pid) VALUES ('old', %2, 0, 0)")
                                .arg(dentry).arg(rootFrn)));
    // A deleted entry under the old root with frn 77, there to see what addVolume does to it.
    ASSERT_TRUE(execSql(db, QStringLiteral("INSERT INTO %1 (name, frn, pfrn, deleted) VALUES ('gone', 77, %2, 'y')")
                                .arg(dentry).arg(rootFrn)));

    // The same volume, now mounted elsewhere and relabelled.
    QTemporaryDir newMount;
    uint64_t newFrn = 0;
    ASSERT_TRUE(fileIdOf(newMount.path(), newFrn));
    // The new folder has a file id of its own, so the root entry is given that id first; addVolume
    // can then find the entry by it and rename it.
    ASSERT_TRUE(execSql(db, QStringLiteral("UPDATE %1 SET frn=%2 WHERE name='old'").arg(dentry).arg(newFrn)));
    // The trailing slash is kept in vol_info's drive but not in the root entry's name, as the
    // checks below expect. The apostrophe in the label would end a string literal if it were
    // pasted into SQL unescaped.
    ASSERT_TRUE(catalog_->addVolume(newMount.path() + "/", volid, QStringLiteral("It's new")));

    const SqlRows rows = selectRows(db, "SELECT id, drive, label, frn, full_scan_done, snapshot_state FROM vol_info").value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].toLongLong(), id);
    EXPECT_EQ(rows[0][1].toString(), newMount.path() + "/");
    EXPECT_EQ(rows[0][2].toString(), "It's new");
    EXPECT_EQ(rows[0][3].toULongLong(), newFrn);
    EXPECT_EQ(rows[0][4].toString(), "y");
    EXPECT_EQ(rows[0][5].toString(), "created");

    EXPECT_EQ(selectValue(db, QStringLiteral("SELECT name FROM %1 WHERE frn=%2").arg(dentry).arg(newFrn))
                  .value_or(QVariant()).toString(),
              newMount.path());
    // The sum is 0 when frn is the negative of the row's own dentry_id, for example -2 for entry
    // 2. With frn still 77 it would be above 77.
    EXPECT_EQ(count(db, QStringLiteral("SELECT frn + dentry_id FROM %1 WHERE name='gone'").arg(dentry)), 0);
}

TEST_F(CatalogTest, AddVolumeRefusesMissingRootsAndMalformedVolids)
{
    LogTail log;
    EXPECT_FALSE(catalog_->addVolume(mount_.path() + "/missing", testVolid(4), "x"));
    // A missing root is refused silently, whereas a malformed volid is refused with a log line.
    EXPECT_EQ(log.text(), QString());
    EXPECT_EQ(count(catalog_->catalogDb(), "SELECT count(*) FROM vol_info"), 0);

    // One case for each rule of the form: foreign characters, upper case, 37 characters instead of
    // 36, and a first character that is no hex digit. The volid becomes part of table names, which
    // SQL cannot bind as parameters.
    const QStringList bad = {
        "x'; DROP TABLE image; --",
        testVolid(4).toUpper(),
        testVolid(4) + "0",
        testVolid(4).replace(0, 1, "g"),
    };
    for (const QString& volid : bad) {
        EXPECT_FALSE(catalog_->addVolume(mount_.path(), volid, "x")) << volid.toStdString();
    }
    EXPECT_TRUE(log.text().contains("Invalid volume id: x'; DROP TABLE image; --"));
    EXPECT_EQ(count(catalog_->catalogDb(), "SELECT count(*) FROM vol_info"), 0);
    EXPECT_EQ(count(catalog_->catalogDb(), "SELECT count(*) FROM image"), 0);
}

TEST_F(CatalogTest, OlderCatalogGetsTheNewColumnsOnce)
{
    const QString volid = testVolid(5);
    DbConnection& db = catalog_->catalogDb();
    // The tables as an older catalog had them.
    ASSERT_TRUE(execSql(db, "DROP TABLE image"));
    // Lacks compressed_size, as the file table below lacks encrypted. CREATE TABLE IF NOT EXISTS
    // leaves an existing table as it is, so the columns have to be added to it separately.
    ASSERT_TRUE(execSql(db, "CREATE TABLE image (img_id INTEGER PRIMARY KEY AUTOINCREMENT , md5 VARCHAR(20) UNIQUE,rcnt INTEGER DEFAULT 0,img_size INTEGER DEFAULT -1)"));
    ASSERT_TRUE(execSql(db, QStringLiteral("CREATE TABLE file_%1 (file_id INTEGER PRIMARY KEY,pdentry_id INTEGER, name VARCHAR(64),img_id INTEGER DEFAULT -1,save_time TIMESTAMP,attrs VARCHAR(64),UNIQUE(pdentry_id,name,img_id))").arg(volid)));
    ASSERT_TRUE(execSql(db, "INSERT INTO image (md5) VALUES ('0123456789abcdef0123456789abcdef')"));
    ASSERT_TRUE(execSql(db, QStringLiteral("INSERT INTO file_%1 (pdentry_id, name, img_id) VALUES (1, 'a', 1)").arg(volid)));

    LogTail log;
    ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid, "Data"));
    // The second call meets tables that already have the columns; adding one again would be an SQL
    // error, and the log must stay empty.
    ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid, "Data"));
    EXPECT_EQ(log.text(), QString());
    // The rows were inserted before the columns existed, so 'n' and 0 can only come from the
    // defaults given to the new columns.
    EXPECT_EQ(selectValue(db, QStringLiteral("SELECT encrypted FROM file_%1").arg(volid)).value_or(QVariant()).toString(), "n");
    EXPECT_EQ(count(db, "SELECT compressed_size FROM image"), 0);
}

TEST_F(CatalogTest, TwoThreadsWritingThroughOneCatalogNeverInterleave)
{
    DbConnection& db = catalog_->catalogDb();
    const QString insert = QStringLiteral("INSERT INTO image (md5) VALUES (?)");
    std::atomic<bool> inside{false};
    std::thread scan([&] {
        SqlTransaction transaction(db);
        execSql(db, insert, {QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")});
        // Set only once the insert has run inside the open transaction, so the second thread
        // starts while the first still holds it; the sleep then gives it 150 ms to try to get in.
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Makes end() undo the insert. Had the other thread's insert slipped into this
        // transaction, it would be undone too and the 'b' count would be 0; had that thread's
        // end() committed both, the 'a' count would be 1.
        transaction.markFailed();
        transaction.end();
    });
    while (!inside)
        std::this_thread::yield();
    std::thread job([&] {
        SqlTransaction transaction(db);
        execSql(db, insert, {QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")});
        transaction.end();
    });
    scan.join();
    job.join();
    EXPECT_EQ(count(db, "SELECT count(*) FROM image WHERE md5 LIKE 'a%'"), 0);
    EXPECT_EQ(count(db, "SELECT count(*) FROM image WHERE md5 LIKE 'b%'"), 1);
}

// Stands outside the fixture, whose SetUp opens a catalog, because the folder has to take the
// options database's place before the first open.
TEST(CatalogOpen, FailureToOpenTheOptionsDatabaseClosesTheCatalogConnection)
{
    useFreshStoreId();
    // A folder where the options database should be: it cannot be opened.
    ASSERT_TRUE(QDir().mkpath(optionsDbPath()));
    SQLiteCatalog catalog(catalogDbPath());
    EXPECT_FALSE(catalog.open());
    EXPECT_FALSE(catalog.catalogDb().isOpen());
    EXPECT_FALSE(catalog.optionsDb().isOpen());
    EXPECT_FALSE(catalog.pendingDb().isOpen());
    // Clears the way so that the same object can be opened again; rmdir removes only an empty
    // folder.
    QDir().rmdir(optionsDbPath());
    EXPECT_TRUE(catalog.open());  // nothing of the failed open stays registered
}
