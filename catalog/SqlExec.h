#pragma once

#include "catalog/DbConnection.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <vector>

class QSqlError;

// SQLite result codes that the runners branch on.
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteConstraint = 19;

// The SQLite result code of a failed statement (0 when the driver gave none).
int sqliteErrorNumber(const QSqlError& error);

// Statements are fixed texts; "%1"-style parts carry only what the program
// makes itself (checked volids, numbers, md5s, flags) and everything else is
// a bound value, in order of the '?' marks.

// Runs one statement, retrying while the database is busy (100 attempts, 10 ms
// apart). A constraint rejection counts as success. A failure is logged
// ("***SQL ERROR:" and the number, then the statement) unless the statement
// begins with "ALTER" or "DROP".
bool execSql(DbConnection& connection, const QString& statement, const QVariantList& bound = {});

// The same loop with 50 ms busy waits; a constraint rejection is a failure and
// nothing is ever logged. For callers that must know whether a row was added.
bool execSqlQuiet(DbConnection& connection, const QString& statement, const QVariantList& bound = {});

// One attempt, no retry and no log line: for the statements whose failure
// the caller ignores or reports itself.
bool execOnce(DbConnection& connection, const QString& statement, const QVariantList& bound = {});

// Runs a query once and returns all its rows, each as its column values; the
// statement is finished before it returns, so no read lock stays behind.
// Nothing when it failed.
using SqlRows = std::vector<QVariantList>;
std::optional<SqlRows> selectRows(DbConnection& connection, const QString& statement,
                                  const QVariantList& bound = {});
// The first column of the first row; nothing when the query failed or was empty.
std::optional<QVariant> selectValue(DbConnection& connection, const QString& statement,
                                    const QVariantList& bound = {});

// Keeps the rollback journal as a file that each commit empties (after a
// flush of it) instead of creating and removing it: an empty journal is
// never replayed, and removing one is harmless. Per connection.
bool useTruncatedJournal(DbConnection& connection);

// Sends "BEGIN" once and holds the connection until its end, so that the
// statements of other threads wait instead of joining the transaction. The end
// sends "ROLLBACK" when the owner marked it failed, else "COMMIT" (10 tries,
// 100 ms apart). A COMMIT that still fails is rolled back, logged as
// "Transaction failed:" with the number, and end() returns false: the owner
// keeps its pending work. When BEGIN failed, end() sends nothing.
class SqlTransaction {
public:
    explicit SqlTransaction(DbConnection& connection);
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;

    // True when the transaction's work is in the database: committed, or no
    // transaction was begun (each statement then committed on its own). False
    // after a rollback. Only the first call acts; later calls repeat its answer.
    bool end();

    void markFailed() { failed = true; }
    bool begun() const { return begun_; }

    bool failed = false;

private:
    DbConnection::Lock lock_;
    bool begun_ = false;
    std::optional<bool> result_;
};

// The same scope without the service log (used by the programs too): a failed
// BEGIN goes to the debug output, and the end is sent whether or not BEGIN
// succeeded. A COMMIT that fails ten times is rolled back; end() says so.
class PlainTransaction {
public:
    explicit PlainTransaction(DbConnection& connection);
    ~PlainTransaction();
    PlainTransaction(const PlainTransaction&) = delete;
    PlainTransaction& operator=(const PlainTransaction&) = delete;

    bool end();

    bool failed = false;

private:
    DbConnection::Lock lock_;
    bool begun_ = false;
    std::optional<bool> result_;
};
