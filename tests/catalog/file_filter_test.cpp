/*
 * Checks how FileFilter sorts file names by two separate answers: whether a name is accepted for
 * storing and whether its type is dynamic. The fixture opens an options database and loads the
 * filter from it, so a test that edits the tables must call reload() before its changes count.
 * Plain tests cover the suffix rule and a filter that was never loaded.
 */
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/FileFilter.h"
#include "tests/catalog/CatalogTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Initialised at namespace scope, so the environment is installed before a test body runs.
const auto* const kEnvironment = MachineRootEnvironment::install();

class FileFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        useFreshStoreId();
        ASSERT_TRUE(openOptionsDb(db_, true));
        ASSERT_TRUE(reload());
    }

    bool reload()
    {
        // The lock lives until reload has returned, so the database handle stays held for the
        // whole read.
        DbConnection::Lock lock(db_);
        return filter_.reload(lock.database());
    }

    DbConnection db_;
    FileFilter filter_;
};

}  // namespace

TEST(FileSuffix, IsTheTextFromTheLastDot)
{
    EXPECT_EQ(fileSuffix("a.tar.gz"), ".gz");
    EXPECT_EQ(fileSuffix("README"), "");
    // Directory separators get no special treatment: a dot in a folder name counts when the file
    // name has none.
    EXPECT_EQ(fileSuffix("/old.files/notes"), ".files/notes");
    EXPECT_EQ(fileSuffix("."), ".");
}

TEST(FileFilterBeforeReload, ExcludesOnlyTheFixedNames)
{
    FileFilter filter;
    EXPECT_TRUE(filter.accept("setup.exe"));
    EXPECT_FALSE(filter.accept("NTUSER.DAT"));
    // With nothing loaded the dynamic set is empty, so even .pst counts as not dynamic.
    EXPECT_TRUE(filter.isNotDynamicFile("mail.pst"));
}

TEST_F(FileFilterTest, SeededFilterDecidesByNameAndType)
{
    struct Case {
        const char* name;
        bool accepted;
        bool notDynamic;
    };
    // The answers are independent: contacts.db is accepted yet dynamic. "ntuser" is matched
    // anywhere in a name, whereas mythumbs.db passes although Thumbs.db does not.
    const Case cases[] = {
        {"NTUSER.DAT", false, true},
        {"ntuser.dat.LOG1", false, true},
        {"myNtUserNotes.txt", false, true},
        {"Thumbs.db", false, false},
        {"mythumbs.db", true, false},
        {"places.sqlite-journal", false, true},
        {"data.db3-journal", false, true},
        {"catalog.db3", true, false},
        {"browsercache.db", false, false},
        {"Cache.DB", false, false},
        {"contacts.db", true, false},
        {"report.docx.tarvik-tmp", false, true},
        {"tarvik.stats", false, true},
        {"0123456789abcdef0123456789abcdef.S3.Tarvik.db3", false, false},
        {"0123456789abcdef0123456789abcdef.NAS.OPT.TARVIK.DB3-journal", false, true},
        {"README", true, true},
        {"setup.exe", false, true},
        {"SETUP.EXE", false, true},
        {"notes.txt", true, true},
        {"backup.svn-base", false, true},
        {"mail.prf", false, false},
        {"disk.vmdk", false, false},
        {"letter.dess", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filter_.accept(c.name), c.accepted) << c.name;
        EXPECT_EQ(filter_.isNotDynamicFile(c.name), c.notDynamic) << c.name;
    }
    EXPECT_FALSE(filter_.isNotDynamicFile("/home/bob/Mail/Outlook.PST"));
    EXPECT_TRUE(filter_.isNotDynamicFile("/home/bob/old.files/notes"));
}

TEST_F(FileFilterTest, ReloadFollowsTheOptionsDatabase)
{
    ASSERT_TRUE(execSql(db_, "UPDATE file_excludes SET selected='n' WHERE suffix='.exe'"));
    ASSERT_TRUE(execSql(db_, "DELETE FROM file_excludes WHERE suffix IN ('.prf', '.vmdk')"));
    ASSERT_TRUE(execSql(db_, "INSERT INTO file_excludes (suffix) VALUES ('.EXE')"));
    // The refusal of .dess outlives its row, as letter.dess below shows, so it does not rest on
    // this table.
    ASSERT_TRUE(execSql(db_, "DELETE FROM file_excludes WHERE suffix='.dess'"));
    ASSERT_TRUE(reload());

    EXPECT_TRUE(filter_.accept("setup.exe"));
    EXPECT_TRUE(filter_.accept("SETUP.EXE"));  // names are lower-cased, stored suffixes are not
    EXPECT_TRUE(filter_.accept("mail.prf"));
    // Dropping the exclusion of .prf leaves its dynamic mark in place.
    EXPECT_FALSE(filter_.isNotDynamicFile("mail.prf"));
    EXPECT_TRUE(filter_.accept("disk.vmdk"));
    EXPECT_FALSE(filter_.accept("letter.dess"));
    EXPECT_FALSE(filter_.accept("x.db3-journal"));
}

TEST_F(FileFilterTest, ReloadThatCannotReadKeepsTheOldSets)
{
    SKIP_UNLESS_SQLITE3();
    const std::set<QString> excluded = filter_.excludedTypes();
    const QSet<QString> dynamic = filter_.dynamicTypes();
    // Non-empty sets make the later comparison meaningful; two empty ones would match trivially.
    ASSERT_EQ(excluded.size(), 40u);
    ASSERT_EQ(dynamic.size(), 12);
    {
        // The exclusive transaction blocks readers on other connections, which makes the reload
        // fail while this scope lasts.
        SqliteLocker locker(db_.connectionName(), QStringLiteral("BEGIN EXCLUSIVE"));
        ASSERT_TRUE(locker.locked());
        EXPECT_FALSE(reload());
    }
    EXPECT_EQ(filter_.excludedTypes(), excluded);
    EXPECT_EQ(filter_.dynamicTypes(), dynamic);
    EXPECT_FALSE(filter_.accept("setup.exe"));
}
