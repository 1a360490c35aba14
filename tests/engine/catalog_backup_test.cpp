#include "catalog/SqlExec.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/streams/HashSinks.h"
#include "service/BackupEngine.h"
#include "service/CatalogBackup.h"
#include "storage/AccountKey.h"
#include "storage/StoreInfo.h"
#include "tests/engine/EnginePassFixture.h"

#include <QDateTime>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>

using namespace enginetest;

namespace {

// One answer of the sqlite3 command-line tool (a second program reading the
// file, as a recovering installation would).
QString sqlite3(const QString& database, const QString& statement)
{
    QString output;
    runCommand("sqlite3", {database, statement}, &output);
    return output.trimmed();
}

class CatalogBackupTest : public EnginePassFixture {
protected:
    void SetUp() override
    {
        EnginePassFixture::SetUp();
        if (IsSkipped())
            return;
        if (QStandardPaths::findExecutable("sqlite3").isEmpty())
            GTEST_SKIP() << "needs the sqlite3 command-line tool";
    }

    // A pass and the catalog backup it may have started.
    void passAndWait()
    {
        pass();
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_FALSE(engine.dbBackupRunning);
    }

    StoreInfo storeInfo()
    {
        FileStore store(storeFolder, storeFolderName(readStoreId()));
        return store.readStoreInfo(currentAccountKey());
    }

    QString objectFile(const QString& name) { return FileStore::objectPath(storeDataDir(storeFolder), name); }

    // The object inflated into a database file of its own.
    QString restoredDatabase(const QString& name)
    {
        const QByteArray bytes = readFileBytes(objectFile(name));
        EXPECT_EQ(md5Hex(bytes), name) << "named by the MD5 of its zlib stream";
        const auto database = inflatedBytes(bytes);
        EXPECT_TRUE(database.has_value());
        const QString path = storeDir.path() + "/" + name + ".db3";
        writeFileBytes(path, database.value_or(QByteArray()));
        return path;
    }

    // Every row of the copy is in the live database; the live one has extra
    // rows only where extra says.
    void expectSameRows(const QString& copy, const QString& live, const QMap<QString, int>& extra = {})
    {
        const QStringList tables =
            sqlite3(copy, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%' ORDER BY name")
                .split('\n', Qt::SkipEmptyParts);
        ASSERT_FALSE(tables.isEmpty());
        EXPECT_EQ(sqlite3(copy, "PRAGMA integrity_check"), "ok");
        for (const QString& table : tables) {
            const QString attach = "ATTACH '" + live + "' AS live; ";
            EXPECT_EQ(sqlite3(copy, attach + "SELECT count(*) FROM (SELECT * FROM main." + table + " EXCEPT SELECT * FROM live." + table + ")"), "0")
                << table.toStdString();
            const int copied = sqlite3(copy, "SELECT count(*) FROM " + table).toInt();
            const int now = sqlite3(live, "SELECT count(*) FROM " + table).toInt();
            int expected = 0;
            for (auto it = extra.begin(); it != extra.end(); ++it)
                expected += table == it.key() ? it.value() : 0;
            EXPECT_EQ(now - copied, expected) << table.toStdString();
        }
        EXPECT_EQ(sqlite3(copy, "SELECT group_concat(sql, ';') FROM sqlite_master WHERE name NOT LIKE 'sqlite%'"),
                  sqlite3(live, "SELECT group_concat(sql, ';') FROM sqlite_master WHERE name NOT LIKE 'sqlite%'"));
    }
};

// The data folder lies outside every protected folder (and, here, on a
// filesystem without a UUID): the databases are copied all the same.
TEST_F(CatalogBackupTest, PassStoresBothDatabasesAndNamesThemInTheStoreInformation)
{
    write("a.txt", "first file");
    write("b.txt", "second file");
    protect();
    passAndWait();

    const StoreInfo info = storeInfo();
    ASSERT_TRUE(info.isValid());
    EXPECT_EQ(info.storeId, readStoreId());
    const QDateTime last = readLastDbBackup();
    EXPECT_LT(last.secsTo(QDateTime::currentDateTimeUtc()), 60);
    EXPECT_FALSE(QFileInfo::exists(DBBackupJob::copyPathOf(catalogDbPath())));
    EXPECT_FALSE(QFileInfo::exists(DBBackupJob::copyPathOf(optionsDbPath())));

    // The copies open and hold the rows the databases held when they were
    // made; since then only the two versions of the copies were added.
    const QString catalogCopy = restoredDatabase(info.catalogToken);
    expectSameRows(catalogCopy, catalogDbPath(), QMap<QString, int>{{"image", 2}, {"file_" + dataVolumeId(), 2}});
    expectSameRows(restoredDatabase(info.optionsToken), optionsDbPath());
    EXPECT_EQ(sqlite3(catalogCopy, "SELECT count(*) FROM image WHERE rcnt>0"), "2");
    EXPECT_EQ(info.catalogSize, QFileInfo(catalogCopy).size());

    // Not due again yet: the next pass copies nothing, even with a change.
    write("c.txt", "third file");
    passAndWait();
    EXPECT_EQ(storeInfo(), info);
    EXPECT_EQ(readLastDbBackup(), last);

    // Due: a new copy of the changed catalog.
    writeLastDbBackup(QDateTime::currentDateTimeUtc().addSecs(-BackupEngine::kDbBackupEverySeconds));
    passAndWait();
    const StoreInfo next = storeInfo();
    ASSERT_TRUE(next.isValid());
    EXPECT_NE(next.catalogToken, info.catalogToken);
    EXPECT_EQ(sqlite3(restoredDatabase(next.catalogToken), "SELECT count(*) FROM file_" + volumeIdOf(volume.mountPoint()) + " WHERE name='c.txt'"), "1");
}

// The time of the last backup is written only once the store information is
// saved; a store information that cannot be written leaves the backup due.
TEST_F(CatalogBackupTest, LastBackupTimeWaitsForTheStoreInformation)
{
    write("a.txt", "first file");
    protect();
    // A file where the store information's folder belongs.
    const QString infoFolder = dataRoot(storeFolder) + "." + storeInfoLocation(currentAccountKey());
    writeFileBytes(infoFolder, "in the way");
    passAndWait();
    EXPECT_TRUE(storeInfo().isEmpty());
    EXPECT_GT(readLastDbBackup().secsTo(QDateTime::currentDateTimeUtc()), BackupEngine::kDbBackupEverySeconds);

    QFile::remove(infoFolder);
    // While a backup is queued or running, a pass starts no second one.
    engine.dbBackupRunning = true;
    pass();
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(storeInfo().isEmpty());
    engine.dbBackupRunning = false;

    passAndWait();
    EXPECT_TRUE(storeInfo().isValid());
    EXPECT_LT(readLastDbBackup().secsTo(QDateTime::currentDateTimeUtc()), 60);
}

// The copy keeps every statement of the schema as the database has it:
// literals and defaults keep their case.
TEST(DatabaseCopy, SchemaTextAndRowsAreCopiedAsTheyAre)
{
    TempMachineRoot root;
    QTemporaryDir dir;
    const QString source = dir.path() + "/source.db3";
    const QString copy = dir.path() + "/source.db3.tarvikbk";
    writeFileBytes(copy, "stale copy from an earlier run");
    DbConnection connection;
    ASSERT_TRUE(connection.open(source));
    ASSERT_TRUE(execSql(connection, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, flag VARCHAR(1) DEFAULT 'Y', note TEXT DEFAULT 'Mixed Case')"));
    ASSERT_TRUE(execSql(connection, "CREATE INDEX t_Index ON t (flag)"));
    ASSERT_TRUE(execSql(connection, "INSERT INTO t (note) VALUES ('Row One')"));
    ASSERT_TRUE(execSql(connection, "INSERT INTO t (flag, note) VALUES ('n', NULL)"));

    ASSERT_TRUE(BackupEngine::copyDatabase(connection, copy));

    DbConnection copied;
    ASSERT_TRUE(copied.open(copy));
    EXPECT_EQ(selectValue(copied, "SELECT sql FROM sqlite_master WHERE name='t'")->toString(),
              selectValue(connection, "SELECT sql FROM sqlite_master WHERE name='t'")->toString());
    EXPECT_TRUE(selectValue(copied, "SELECT count(*) FROM sqlite_master WHERE name='t_Index'")->toInt() == 1);
    ASSERT_TRUE(execSql(copied, "INSERT INTO t (note) VALUES ('Row Three')"));
    EXPECT_EQ(selectValue(copied, "SELECT flag FROM t WHERE note='Row Three'")->toString(), "Y");
    EXPECT_EQ(selectValue(copied, "SELECT id FROM t WHERE note='Row Three'")->toInt(), 3);
    EXPECT_EQ(selectValue(copied, "SELECT group_concat(flag || ifnull(note, '-')) FROM t WHERE id<3")->toString(), "YRow One,n-");
    EXPECT_EQ(QFileInfo(copy).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    // Detached again: the source is not held.
    EXPECT_FALSE(selectValue(connection, "SELECT count(*) FROM tmp.t").has_value());
}

}  // namespace
