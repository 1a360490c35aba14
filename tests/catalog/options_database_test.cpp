/*
 * Checks the options database: the default file types seeded into file_excludes and dynamic_file,
 * and the folder rows of dir_includes. The fixture opens a database under a fresh store id. Its
 * tests change rows by SQL, then open the same database again or call the seeding function, and
 * count what came back. The folder test goes through SQLiteCatalog instead, since the queries for
 * selected and unscanned folders belong to it.
 */
#include "catalog/OptionsDatabase.h"
#include "catalog/SQLiteCatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/FileFilter.h"
#include "foundation/Settings.h"
#include "tests/catalog/CatalogTestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const auto* const kEnvironment = MachineRootEnvironment::install();

class OptionsDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the open: the database records the store id in its store_id table, and
        // a test compares that row with readStoreId().
        useFreshStoreId();
        ASSERT_TRUE(openOptionsDb(db_, true));
    }

    // A failed query gives -1, so it cannot pass for an empty table, which gives 0.
    qint64 count(const QString& statement) { return selectValue(db_, statement).value_or(-1).toLongLong(); }

    // Reads a table in id order, which is the order of insertion. It expects every row to be
    // selected, so it suits only tables that no test has edited. A failed query gives an empty
    // list, which the size check in expectSameTypes then reports.
    std::vector<FileType> typesOf(const QString& table)
    {
        std::vector<FileType> types;
        // The table name is put into the text because SQL cannot bind an identifier as a
        // parameter.
        const QString statement = QStringLiteral("SELECT suffix, description, selected FROM %1 ORDER BY id").arg(table);
        const SqlRows rows = selectRows(db_, statement).value_or(SqlRows{});
        for (const QVariantList& row : rows) {
            EXPECT_EQ(row[2].toString(), "y");
            types.push_back({row[0].toString(), row[1].toString()});
        }
        return types;
    }

    static void expectSameTypes(const std::vector<FileType>& actual, const QList<FileType>& expected)
    {
        // Guards the indexing below. In a helper, ASSERT leaves only the helper, so the calling
        // test goes on.
        ASSERT_EQ(actual.size(), size_t(expected.size()));
        for (size_t i = 0; i < actual.size(); ++i) {
            EXPECT_EQ(actual[i].suffix, expected[i].suffix);
            EXPECT_EQ(actual[i].description, expected[i].description);
        }
    }

    DbConnection db_;
};

}  // namespace

TEST(DefaultFileTypes, TablesHoldTheirRowsTextForText)
{
    const QList<FileType>& excluded = defaultExcludedTypes();
    const QList<FileType>& dynamic = defaultDynamicTypes();
    // The sizes are asserted first because the rows below index up to 37 and 11, the last entries
    // of the two lists.
    ASSERT_EQ(excluded.size(), 38);
    ASSERT_EQ(dynamic.size(), 12);
    struct Row {
        const QList<FileType>* table;
        int index;
        const char* suffix;
        const char* description;
    };
    const Row rows[] = {
        {&excluded, 0, ".exe", "Windows Executable"},
        {&excluded, 13, ".tmp", "Temperary File"},
        {&excluded, 15, ".cab", "Cabinet File "},
        {&excluded, 23, ".svn-base", "SVN Base File"},
        {&excluded, 25, ".mdbackup", "Mdbackup File"},
        {&excluded, 28, ".ncb", "VC++ Intellisense File"},
        {&excluded, 31, ".prf", "Microsoft Outlook Setting File"},
        {&excluded, 34, ".ipsw", "IPhone Firmware Update"},
        {&excluded, 37, ".ilk", "Incremental linker file"},
        {&dynamic, 0, ".pst", "Outlook data file"},
        {&dynamic, 3, ".db3", "Sqlite db file"},
        {&dynamic, 7, ".vmdk", "VMWARE virtual disk file"},
        {&dynamic, 11, ".ost", "Office data file"},
    };
    // The comparison is exact: case, punctuation and the space at the end of "Cabinet File " all
    // count.
    for (const Row& row : rows) {
        EXPECT_EQ((*row.table)[row.index].suffix, QString::fromLatin1(row.suffix));
        EXPECT_EQ((*row.table)[row.index].description, QString::fromLatin1(row.description));
    }
}

TEST_F(OptionsDatabaseTest, FirstOpenSeedsBothTablesInOrderAndASecondOpenSeedsNothing)
{
    expectSameTypes(typesOf("file_excludes"), defaultExcludedTypes());
    expectSameTypes(typesOf("dynamic_file"), defaultDynamicTypes());
    EXPECT_EQ(count("SELECT count(*) FROM store_id"), 1);
    EXPECT_EQ(selectValue(db_, "SELECT storeid FROM store_id").value().toString(), readStoreId());

    // Opens the same database beside db_, since the store id has not changed. Counting through db_
    // then shows what the second open committed: 38 rows, not 76.
    DbConnection again;
    ASSERT_TRUE(openOptionsDb(again, true));
    EXPECT_EQ(count("SELECT count(*) FROM file_excludes"), 38);
    EXPECT_EQ(count("SELECT count(*) FROM dynamic_file"), 12);
    EXPECT_EQ(count("SELECT count(*) FROM store_id"), 1);
}

TEST_F(OptionsDatabaseTest, EmptiedDynamicTableIsSeededAgainWithTheMissingExcludedTypes)
{
    // Emptying dynamic_file is what makes the next open seed again. The other two edits tell apart
    // a type that is missing (.exe) from one the user has changed (.log).
    ASSERT_TRUE(execSql(db_, "DELETE FROM dynamic_file"));
    ASSERT_TRUE(execSql(db_, "DELETE FROM file_excludes WHERE suffix='.exe'"));
    ASSERT_TRUE(execSql(db_, "UPDATE file_excludes SET selected='n', description='mine' WHERE suffix='.log'"));

    DbConnection again;
    ASSERT_TRUE(openOptionsDb(again, true));
    EXPECT_EQ(count("SELECT count(*) FROM dynamic_file"), 12);
    EXPECT_EQ(count("SELECT count(*) FROM file_excludes"), 38);
    EXPECT_EQ(count("SELECT count(*) FROM file_excludes WHERE suffix='.exe'"), 1);
    // Joins both columns into one value: 'n' and 'mine' give "nmine". A seeding that overwrote
    // existing rows would bring back 'y' and the default description.
    EXPECT_EQ(selectValue(db_, "SELECT selected || description FROM file_excludes WHERE suffix='.log'").value().toString(),
              "nmine");
}

TEST_F(OptionsDatabaseTest, SeedingSkipsWhenTheTypeCountCannotBeRead)
{
    SKIP_UNLESS_SQLITE3();
    ASSERT_TRUE(execSql(db_, "DELETE FROM dynamic_file"));
    ASSERT_TRUE(execSql(db_, "DELETE FROM file_excludes WHERE suffix='.exe'"));
    {
        // While the exclusive transaction lasts, the seeding cannot read how many types there are.
        // That failure must not be taken for a count of zero, or the deleted .exe row would
        // return. The lock ends with this block, before the next count.
        SqliteLocker locker(db_.connectionName(), QStringLiteral("BEGIN EXCLUSIVE"));
        ASSERT_TRUE(locker.locked());
        EXPECT_FALSE(seedDefaultTypes(db_));
    }
    // The user's removal stands.
    EXPECT_EQ(count("SELECT count(*) FROM file_excludes WHERE suffix='.exe'"), 0);
    // The tables are as they were under the lock, so success here shows that only the lock held
    // the seeding back.
    EXPECT_TRUE(seedDefaultTypes(db_));
    EXPECT_EQ(count("SELECT count(*) FROM file_excludes WHERE suffix='.exe'"), 1);
}

TEST(OptionsFolders, RowsOfAVolumeAndTheFoldersToScan)
{
    useFreshStoreId();
    SQLiteCatalog catalog(catalogDbPath());
    ASSERT_TRUE(catalog.open());
    DbConnection& db = catalog.optionsDb();
    QTemporaryDir mount;
    ASSERT_TRUE(QDir(mount.path()).mkpath("home/bob"));
    const QString volid = testVolid(1);
    const QString other = testVolid(2);
    const QString insert = QStringLiteral("INSERT INTO dir_includes (volid, path, selected, full_scan_done, frn) VALUES (?, ?, ?, ?, 1)");
    // Each row but the first fails one condition of foldersToScan: /home/gone is missing, /home is
    // unselected, / is already scanned and /srv belongs to the other volume.
    ASSERT_TRUE(execSql(db, insert, {volid, "/home/bob", "y", "n"}));
    ASSERT_TRUE(execSql(db, insert, {volid, "/home/gone", "y", "n"}));
    ASSERT_TRUE(execSql(db, insert, {volid, "/home", "n", "n"}));
    ASSERT_TRUE(execSql(db, insert, {volid, "/", "y", "y"}));
    ASSERT_TRUE(execSql(db, insert, {other, "/srv", "n", "y"}));

    // The answer depends on the selected column of that volume's rows: the other volume has a row,
    // but its value is 'n'.
    EXPECT_TRUE(catalog.hasSelectedDirs(volid));
    EXPECT_FALSE(catalog.hasSelectedDirs(other));
    // The quote must reach the query as part of a value. Read as SQL, the condition would match
    // every row and give true.
    EXPECT_FALSE(catalog.hasSelectedDirs("' OR 1=1 --"));

    // Rows already scanned, unselected or missing on disk are left out.
    QList<FolderToScan> folders;
    // The mount point is passed with its trailing slash and the stored path begins with one, yet
    // the resulting folder has a single slash between them.
    catalog.foldersToScan(mount.path() + "/", volid, folders);
    ASSERT_EQ(folders.size(), 1);
    EXPECT_EQ(folders[0].folder, mount.path() + "/home/bob");
    EXPECT_EQ(folders[0].id, 1);

    // Covers all volumes: / and /srv, the two rows marked 'y', return to 'n', which makes five.
    // The clearing below is just as wide.
    resetIncludedDirScans(db);
    EXPECT_EQ(selectValue(db, "SELECT count(*) FROM dir_includes WHERE full_scan_done='n'").value().toInt(), 5);
    clearIncludedDirs(db);
    EXPECT_EQ(selectValue(db, "SELECT count(*) FROM dir_includes").value().toInt(), 0);
}
