/*
 * Runs SQL with bound values and decides what is retried, what is logged and what counts as
 * success. The runners take the connection lock, fetch the prepared query, bind, execute and
 * finish it before they return. The transaction classes hold the same lock from BEGIN to their
 * end, so a thread's own statements in between must be able to take it again while other threads
 * wait.
 */
#include "catalog/SqlExec.h"

#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <chrono>
#include <thread>

namespace {

// With the waits below, a busy database is given about 1 second in logged mode (100 times 10 ms)
// and 5 seconds in quiet mode (100 times 50 ms), not counting the time inside the driver.
constexpr int kStatementAttempts = 100;
constexpr int kEndAttempts = 10;
constexpr auto kBusyWait = std::chrono::milliseconds(10);
constexpr auto kQuietBusyWait = std::chrono::milliseconds(50);
constexpr auto kEndWait = std::chrono::milliseconds(100);

// The outcome of one execution. The number is 0 when the driver gave none, so typed tells
// separately whether an error was reported at all.
struct Attempt {
    bool ok = false;
    int number = 0;
    bool typed = false;
};

Attempt failedAttempt(const QSqlError& error)
{
    Attempt attempt;
    attempt.number = sqliteErrorNumber(error);
    attempt.typed = error.type() != QSqlError::NoError;
    return attempt;
}

// The statement's prepared query with the values bound; null when it does not
// prepare, with the reason in attempt.
QSqlQuery* boundQuery(DbConnection::Lock& lock, const QString& statement, const QVariantList& bound, Attempt& attempt)
{
    QSqlQuery* query = lock.prepared(statement);
    if (!query) {
        // A null query carries no reason, so the statement is prepared once more on a fresh query
        // just to read its error.
        QSqlQuery fresh(lock.database());
        fresh.prepare(statement);
        attempt = failedAttempt(fresh.lastError());
        return nullptr;
    }
    // Values go by position from 0, so bound needs one value for each '?' in the text.
    for (int i = 0; i < bound.size(); ++i)
        query->bindValue(i, bound.at(i));
    return query;
}

Attempt runOnce(DbConnection::Lock& lock, const QString& statement, const QVariantList& bound)
{
    Attempt attempt;
    QSqlQuery* query = boundQuery(lock, statement, bound, attempt);
    if (!query)
        return attempt;
    if (query->exec())
        attempt.ok = true;
    else
        attempt = failedAttempt(query->lastError());
    // Finishing releases the statement's hold on the database and readies the query for its next
    // use. The error is read first, because finish() can clear it.
    query->finish();
    return attempt;
}

enum class Mode { Logged, Quiet };

bool runWithRetries(DbConnection& connection, const QString& statement, const QVariantList& bound, Mode mode)
{
    // The lock is kept through all attempts and waits, so other threads cannot use this connection
    // in the meantime.
    DbConnection::Lock lock(connection);
    Attempt attempt;
    for (int i = 0; i < kStatementAttempts; ++i) {
        attempt = runOnce(lock, statement, bound);
        if (attempt.ok)
            return true;
        if (attempt.number == kSqliteBusy) {
            std::this_thread::sleep_for(mode == Mode::Quiet ? kQuietBusyWait : kBusyWait);
            continue;
        }
        // A repeated insert of a unique row thus gives true from execSql and false from
        // execSqlQuiet.
        if (attempt.number == kSqliteConstraint)
            return mode == Mode::Logged;
        // A reported error other than busy will not pass by waiting, so the loop ends. A failure
        // without any reported error is tried again at once.
        if (attempt.typed)
            break;
    }
    if (mode == Mode::Logged && !statement.startsWith(QLatin1String("ALTER"))
        && !statement.startsWith(QLatin1String("DROP"))) {
        ServiceLog::instance().write(QStringLiteral("***SQL ERROR:") + numberText(attempt.number));
        ServiceLog::instance().write(statement);
    }
    return false;
}

// Sends COMMIT or ROLLBACK until it succeeds, at most ten times.
Attempt endWithRetries(DbConnection::Lock& lock, const QString& statement)
{
    Attempt attempt;
    for (int i = 0; i < kEndAttempts; ++i) {
        attempt = runOnce(lock, statement, {});
        if (attempt.ok)
            return attempt;
        // Unlike the statement loop, this waits and retries after any failure, not just a busy
        // database.
        std::this_thread::sleep_for(kEndWait);
    }
    return attempt;
}

const QString kBegin = QStringLiteral("BEGIN");
const QString kCommit = QStringLiteral("COMMIT");
const QString kRollback = QStringLiteral("ROLLBACK");

}  // namespace

int sqliteErrorNumber(const QSqlError& error)
{
    // For example, 2067 (a unique constraint) becomes 19 and 261 (a form of busy) becomes 5, so
    // both match the constants the runners compare with.
    bool ok = false;
    const int native = error.nativeErrorCode().toInt(&ok);
    // Extended result codes carry the primary code in their low byte.
    return ok ? (native & 0xff) : 0;
}

bool execSql(DbConnection& connection, const QString& statement, const QVariantList& bound)
{
    return runWithRetries(connection, statement, bound, Mode::Logged);
}

bool execSqlQuiet(DbConnection& connection, const QString& statement, const QVariantList& bound)
{
    return runWithRetries(connection, statement, bound, Mode::Quiet);
}

bool execOnce(DbConnection& connection, const QString& statement, const QVariantList& bound)
{
    DbConnection::Lock lock(connection);
    return runOnce(lock, statement, bound).ok;
}

bool useTruncatedJournal(DbConnection& connection)
{
    return selectValue(connection, QStringLiteral("PRAGMA journal_mode=TRUNCATE")).value_or(QVariant()).toString() ==
           QLatin1String("truncate");
}

std::optional<SqlRows> selectRows(DbConnection& connection, const QString& statement, const QVariantList& bound)
{
    DbConnection::Lock lock(connection);
    Attempt attempt;
    QSqlQuery* query = boundQuery(lock, statement, bound, attempt);
    if (!query)
        return std::nullopt;
    if (!query->exec()) {
        query->finish();
        return std::nullopt;
    }
    SqlRows rows;
    const int columns = query->record().count();
    while (query->next()) {
        QVariantList row;
        row.reserve(columns);
        for (int c = 0; c < columns; ++c)
            row.append(query->value(c));
        rows.push_back(std::move(row));
    }
    // next() returns false both at the end of the rows and on an error, so the error must be
    // checked, and before finish() clears it. Rows read before an error are dropped.
    const bool failed = query->lastError().type() != QSqlError::NoError;
    query->finish();
    if (failed)
        return std::nullopt;
    return rows;
}

std::optional<QVariant> selectValue(DbConnection& connection, const QString& statement, const QVariantList& bound)
{
    const std::optional<SqlRows> rows = selectRows(connection, statement, bound);
    // An SQL NULL in the first column is still a value: the result then holds a null QVariant.
    if (!rows || rows->empty() || rows->front().isEmpty())
        return std::nullopt;
    return rows->front().front();
}

SqlTransaction::SqlTransaction(DbConnection& connection) : lock_(connection)
{
    // SQLite does not nest BEGIN, so a second one on the same connection fails here. As end() then
    // sends nothing, the outer transaction stays untouched.
    const Attempt attempt = runOnce(lock_, kBegin, {});
    begun_ = attempt.ok;
    if (!begun_)
        ServiceLog::instance().write(QStringLiteral("Transaction not started:") + numberText(attempt.number));
}

// Leaving the scope without end() commits, unless the work was marked failed. An early return
// after an error must therefore mark it first.
SqlTransaction::~SqlTransaction() { end(); }

bool SqlTransaction::end()
{
    if (result_)
        return *result_;
    bool committed = true;
    if (begun_) {
        if (failed) {
            const Attempt rollback = endWithRetries(lock_, kRollback);
            if (!rollback.ok)
                ServiceLog::instance().write(QStringLiteral("Transaction failed:") + numberText(rollback.number));
            committed = false;
        } else {
            const Attempt commit = endWithRetries(lock_, kCommit);
            if (!commit.ok) {
                ServiceLog::instance().write(QStringLiteral("Transaction failed:") + numberText(commit.number));
                // A COMMIT that fails can leave the transaction open, and the next BEGIN would
                // then fail, so it is rolled back.
                endWithRetries(lock_, kRollback);
                committed = false;
            }
        }
    }
    result_ = committed;
    // The lock is released here and not in the destructor, so other threads can go on while this
    // object still exists.
    lock_.unlock();
    return committed;
}

PlainTransaction::PlainTransaction(DbConnection& connection) : lock_(connection)
{
    begun_ = runOnce(lock_, kBegin, {}).ok;
    if (!begun_)
        qDebug() << "Cannot start PlainTransaction";
}

PlainTransaction::~PlainTransaction() { end(); }

bool PlainTransaction::end()
{
    if (result_)
        return *result_;
    // Without a BEGIN the statements committed one by one; the end is still
    // sent, and its failure then means nothing.
    bool committed = !begun_;
    // Marked failed, this answers false even if BEGIN never succeeded, whereas
    // SqlTransaction::end() answers true in that case.
    if (failed) {
        endWithRetries(lock_, kRollback);
        committed = false;
    } else if (endWithRetries(lock_, kCommit).ok) {
        committed = true;
    } else if (begun_) {
        endWithRetries(lock_, kRollback);
    }
    result_ = committed;
    lock_.unlock();
    return committed;
}
