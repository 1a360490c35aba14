/*
 * Checks the SQL runners and the two transaction classes on a small SQLite table: which failures
 * are hidden, retried, logged or returned. The fixture opens one connection, db_, to a new file,
 * and committedCount() looks at that file from a second connection to tell committed rows from
 * pending ones. Where the database must be busy, SqliteLocker holds a lock from outside until
 * release(). LogTail is created before the calls whose log output matters, because the text and
 * number of entries are checked too.
 */
#include "catalog/DbConnection.h"
#include "catalog/SqlExec.h"
#include "tests/catalog/CatalogTestSupport.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

const auto* const kEnvironment = MachineRootEnvironment::install();

class SqlExecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.path() + QStringLiteral("/t.db3");
        ASSERT_TRUE(db_.open(path_));
        ASSERT_TRUE(execSql(db_, QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(8) UNIQUE)")));
    }

    // Rows as a second connection sees them (committed data only).
    qint64 committedCount(const QString& where = QStringLiteral("1"))
    {
        // A new connection for each call keeps out rows that db_ has written but not committed. A
        // failed select gives -1, which cannot be mistaken for the 0 of an empty table.
        DbConnection other;
        EXPECT_TRUE(other.open(path_));
        return selectValue(other, QStringLiteral("SELECT count(*) FROM t WHERE ") + where).value_or(-1).toLongLong();
    }

    QTemporaryDir dir_;
    QString path_;
    DbConnection db_;
};

// Sends the insert with QSqlQuery itself, past execSql() and its retries, so the driver's own
// error comes back. The lock is declared first and so outlives the query.
QSqlError rawInsert(DbConnection& db, const QString& name)
{
    DbConnection::Lock lock(db);
    QSqlQuery query(lock.database());
    query.prepare(QStringLiteral("INSERT INTO t (name) VALUES (?)"));
    query.addBindValue(name);
    query.exec();
    return query.lastError();
}

}  // namespace

TEST_F(SqlExecTest, DriverReportsSqliteNativeCodesForConstraintAndBusy)
{
    ASSERT_TRUE(execSql(db_, QStringLiteral("INSERT INTO t (name) VALUES (?)"), {QStringLiteral("a")}));
    // The driver reports extended result codes (2067 for a UNIQUE rule); their
    // low byte is the primary code that the runners branch on.
    const QSqlError constraint = rawInsert(db_, QStringLiteral("a"));
    // 2067 is 8 * 256 + 19, so masking with 0xff leaves 19, SQLite's primary code for a broken
    // constraint.
    EXPECT_EQ(constraint.nativeErrorCode().toInt() & 0xff, 19) << constraint.text().toStdString();
    EXPECT_EQ(sqliteErrorNumber(constraint), kSqliteConstraint);
    EXPECT_NE(constraint.type(), QSqlError::NoError);

    SKIP_UNLESS_SQLITE3();
    SqliteLocker locker(path_, QStringLiteral("BEGIN IMMEDIATE"));
    ASSERT_TRUE(locker.locked());
    const QSqlError busy = rawInsert(db_, QStringLiteral("b"));
    EXPECT_EQ(busy.nativeErrorCode(), QStringLiteral("5")) << busy.text().toStdString();
    EXPECT_EQ(sqliteErrorNumber(busy), kSqliteBusy);
    EXPECT_NE(busy.type(), QSqlError::NoError);
}

TEST_F(SqlExecTest, ConstraintRejectionIsSuccessForExecSqlOnly)
{
    const QString insert = QStringLiteral("INSERT INTO t (name) VALUES (?)");
    ASSERT_TRUE(execSql(db_, insert, {QStringLiteral("x")}));
    LogTail log;
    EXPECT_TRUE(execSql(db_, insert, {QStringLiteral("x")}));
    // For the same duplicate row execSql() says true and execSqlQuiet() false. A caller that must
    // know whether its row went in needs the quiet one; neither logs the rejection.
    EXPECT_FALSE(execSqlQuiet(db_, insert, {QStringLiteral("x")}));
    EXPECT_TRUE(execSqlQuiet(db_, insert, {QStringLiteral("y")}));
    EXPECT_EQ(log.text(), QString());
    EXPECT_EQ(committedCount(), 2);
}

TEST_F(SqlExecTest, FailedAlterAndDropAreSilentOtherFailuresAreLogged)
{
    ASSERT_TRUE(execSql(db_, QStringLiteral("CREATE TABLE image (img_id INTEGER PRIMARY KEY, compressed_size INTEGER NOT NULL DEFAULT 0)")));
    const QString alter = QStringLiteral("ALTER TABLE image ADD compressed_size INTEGER NOT NULL DEFAULT 0");
    LogTail silent;
    EXPECT_FALSE(execSql(db_, alter));
    EXPECT_FALSE(execSql(db_, QStringLiteral("DROP TABLE missing_table")));
    EXPECT_EQ(silent.text(), QString());

    LogTail logged;
    // The same failing statement in small letters is logged: the exception for ALTER depends on
    // the case of the text. Of the two calls below only execSql() writes an entry, hence the count
    // of 1.
    const QString lower = QStringLiteral("alter table image add compressed_size INTEGER NOT NULL DEFAULT 0");
    EXPECT_FALSE(execSql(db_, lower));
    EXPECT_FALSE(execSqlQuiet(db_, lower));
    const QString text = logged.text();
    EXPECT_TRUE(text.contains(QStringLiteral(" ***SQL ERROR:1\r\n\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(" ") + lower + QStringLiteral("\r\n\r\n"))) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("***SQL ERROR:")), 1);
}

TEST_F(SqlExecTest, BusyStatementIsRetriedUntilTheOtherProcessLetsGo)
{
    SKIP_UNLESS_SQLITE3();
    SqliteLocker locker(path_, QStringLiteral("BEGIN IMMEDIATE"));
    ASSERT_TRUE(locker.locked());
    LogTail log;
    std::atomic<bool> inserted{false};
    std::thread writer([&] {
        inserted = execSql(db_, QStringLiteral("INSERT INTO t (name) VALUES (?)"), {QStringLiteral("late")});
    });
    // Long enough for the writer to run into the lock, yet well inside the 100 attempts of 10 ms,
    // at least one second, after which execSql() gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    locker.release();
    writer.join();
    EXPECT_TRUE(inserted);
    EXPECT_EQ(log.text(), QString());
    EXPECT_EQ(committedCount(), 1);
}

TEST_F(SqlExecTest, StatementBusyForEveryAttemptFailsAndIsLoggedWithFive)
{
    SKIP_UNLESS_SQLITE3();
    SqliteLocker locker(path_, QStringLiteral("BEGIN IMMEDIATE"));
    ASSERT_TRUE(locker.locked());
    LogTail log;
    QElapsedTimer timer;
    timer.start();
    const QString insert = QStringLiteral("INSERT INTO t (name) VALUES (?)");
    EXPECT_FALSE(execSql(db_, insert, {QStringLiteral("never")}));
    EXPECT_GE(timer.elapsed(), 100 * 10);  // 100 attempts with a 10 ms pause each
    const QString text = log.text();
    EXPECT_TRUE(text.contains(QStringLiteral(" ***SQL ERROR:5\r\n\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(insert));
    locker.release();
    EXPECT_EQ(committedCount(), 0);
}

TEST_F(SqlExecTest, CommitThatFailsTenTimesIsRolledBackAndReported)
{
    SKIP_UNLESS_SQLITE3();
    // A reader keeps its shared lock, so our COMMIT can never get the exclusive one.
    SqliteLocker reader(path_, QStringLiteral("BEGIN"));
    ASSERT_TRUE(reader.locked());
    LogTail log;
    QElapsedTimer timer;
    {
        SqlTransaction transaction(db_);
        ASSERT_TRUE(transaction.begun());
        // The insert works in spite of the reader, because SQLite lets one writer prepare changes
        // beside shared locks; only COMMIT needs them gone. The timer starts afterwards, so the
        // 1000 ms belong to end() alone: 10 tries of 100 ms. The single log entry shows that
        // neither the second end() nor the destructor tries again.
        EXPECT_TRUE(execSql(db_, QStringLiteral("INSERT INTO t (name) VALUES (?)"), {QStringLiteral("lost")}));
        timer.start();
        EXPECT_FALSE(transaction.end());
        EXPECT_FALSE(transaction.end());  // asked again, it repeats its answer
    }
    EXPECT_GE(timer.elapsed(), 10 * 100);
    EXPECT_EQ(log.text().count(QStringLiteral(" Transaction failed:5\r\n\r\n")), 1) << log.text().toStdString();
    reader.release();

    // The connection is out of the transaction: the next write commits by itself.
    EXPECT_TRUE(execSql(db_, QStringLiteral("INSERT INTO t (name) VALUES (?)"), {QStringLiteral("next")}));
    EXPECT_EQ(committedCount(), 1);
    EXPECT_EQ(committedCount(QStringLiteral("name='next'")), 1);
}

TEST_F(SqlExecTest, TransactionCommitsOrRollsBackAsTheOwnerSays)
{
    const QString insert = QStringLiteral("INSERT INTO t (name) VALUES (?)");
    {
        SqlTransaction transaction(db_);
        execSql(db_, insert, {QStringLiteral("kept")});
        // The second connection cannot see the row before COMMIT, so 0 here and 1 after the block
        // prove that the destructor committed it.
        EXPECT_EQ(committedCount(), 0);
    }  // the destructor ends it
    EXPECT_EQ(committedCount(), 1);
    {
        SqlTransaction transaction(db_);
        execSql(db_, insert, {QStringLiteral("undone")});
        transaction.markFailed();
        EXPECT_FALSE(transaction.end());
    }
    EXPECT_EQ(committedCount(), 1);
    {
        PlainTransaction transaction(db_);
        execSql(db_, insert, {QStringLiteral("plain")});
        EXPECT_TRUE(transaction.end());
    }
    EXPECT_EQ(committedCount(), 2);
}

TEST_F(SqlExecTest, WhenBeginFailsTheTwoTransactionsEndDifferently)
{
    const QString insert = QStringLiteral("INSERT INTO t (name) VALUES (?)");
    // An outer transaction makes the inner BEGIN fail.
    ASSERT_TRUE(execSql(db_, QStringLiteral("BEGIN")));
    execSql(db_, insert, {QStringLiteral("outer")});
    LogTail log;
    {
        SqlTransaction transaction(db_);
        // SQLite does not nest transactions, so BEGIN fails with error 1. SqlTransaction then
        // leaves the outer one alone, and the true from end() does not mean that rows were
        // committed.
        EXPECT_FALSE(transaction.begun());
        EXPECT_TRUE(transaction.end());  // sends neither COMMIT nor ROLLBACK
    }
    EXPECT_TRUE(log.text().contains(QStringLiteral(" Transaction not started:1\r\n\r\n"))) << log.text().toStdString();
    EXPECT_EQ(committedCount(), 0);  // the outer transaction is still open
    {
        // This COMMIT closes the outer transaction, which is why its row now shows up in the
        // count.
        PlainTransaction transaction(db_);  // BEGIN fails, COMMIT is sent anyway
        EXPECT_TRUE(transaction.end());
    }
    EXPECT_EQ(committedCount(), 1);
}

TEST_F(SqlExecTest, TwoThreadsNeverShareATransaction)
{
    const QString insert = QStringLiteral("INSERT INTO t (name) VALUES (?)");
    std::atomic<bool> inside{false};
    std::thread owner([&] {
        SqlTransaction transaction(db_);
        execSql(db_, insert, {QStringLiteral("owner")});
        // Set only after the insert, so the main thread starts its own write while the transaction
        // is open. That write waits for the connection lock until the rollback is done and then
        // commits by itself.
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        transaction.markFailed();
        transaction.end();
    });
    while (!inside)
        std::this_thread::yield();
    // Without the connection lock this row would join the owner's transaction
    // and vanish with its rollback.
    EXPECT_TRUE(execSql(db_, insert, {QStringLiteral("other")}));
    owner.join();
    EXPECT_EQ(committedCount(QStringLiteral("name='other'")), 1);
    EXPECT_EQ(committedCount(QStringLiteral("name='owner'")), 0);
}
