/*
 * Looks up and writes the dir_includes rows for one folder. A write gathers the folder's file id,
 * volume id and path first, then opens a transaction, reads the volume's rows, deletes those of
 * inner folders and updates or inserts the folder's own. A failing step leaves early, and the
 * transaction's destructor rolls back. A database that was busy is reported apart from other
 * failures, and only that result makes the retry loop try again.
 */
#include "context_menu/ProtectedFolderRows.h"

#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/NumberText.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/VolumeHelpers.h"

#include <QSqlError>
#include <QSqlQuery>

#include <cerrno>
#include <thread>

namespace {

// SQLITE_LOCKED, a conflict inside one connection or a shared cache, as opposed to SQLITE_BUSY,
// where another connection holds the lock.
constexpr int kSqliteLocked = 6;

// One write transaction on a held connection: the first failing statement
// decides the result, and the end rolls back unless commit() succeeded.
class RowTransaction {
public:
    explicit RowTransaction(DbConnection& connection) : lock_(connection)
    {
        // IMMEDIATE takes the write lock at once, so a busy database is met
        // before anything is read or written.
        begun_ = run(QStringLiteral("BEGIN IMMEDIATE"), {});
    }
    ~RowTransaction()
    {
        // Members are destroyed after this body, so the connection's lock is still held while the
        // rollback runs. A failed commit also ends here, since committed_ stays false.
        if (begun_ && !committed_)
            QSqlQuery(lock_.database()).exec(QStringLiteral("ROLLBACK"));
    }
    RowTransaction(const RowTransaction&) = delete;
    RowTransaction& operator=(const RowTransaction&) = delete;

    bool begun() const { return begun_; }

    bool run(const QString& statement, const QVariantList& bound,
             const std::function<void(QSqlQuery&)>& readRows = {})
    {
        QSqlQuery query(lock_.database());
        query.setForwardOnly(true);
        bool ok = query.prepare(statement);
        for (const QVariant& value : bound)
            query.addBindValue(value);
        ok = ok && query.exec();
        if (!ok) {
            const int number = sqliteErrorNumber(query.lastError());
            // A busy database is left unlogged because the caller may try again; the retry loop
            // logs once when it gives up.
            busy_ = number == kSqliteBusy || number == kSqliteLocked;
            if (!busy_)
                ServiceLog::instance().write(QStringLiteral("Add sql failed:") + statement);
            return false;
        }
        // The rows must be read inside this call, as the query is gone once it returns.
        if (readRows)
            readRows(query);
        return true;
    }

    bool commit()
    {
        committed_ = run(QStringLiteral("COMMIT"), {});
        return committed_;
    }

    // Meaningful only after begun(), run() or commit() has reported a failure, since busy_ is set
    // by a failing statement and a successful one does not clear it.
    RowWrite failure() const { return busy_ ? RowWrite::Busy : RowWrite::Failed; }

private:
    DbConnection::Lock lock_;
    bool begun_ = false;
    bool committed_ = false;
    bool busy_ = false;
};

struct FolderRow {
    qint64 id = 0;
    QString path;
};

bool rowsOfVolume(RowTransaction& transaction, const QString& volid, std::vector<FolderRow>& rows)
{
    return transaction.run(QStringLiteral("SELECT id, path FROM dir_includes WHERE volid=?"), {volid},
                           [&](QSqlQuery& query) {
                               while (query.next())
                                   rows.push_back(FolderRow{query.value(0).toLongLong(), query.value(1).toString()});
                           });
}

}  // namespace

bool isAlreadyProtected(DbConnection& connection, const QString& folder)
{
    const QString volid = volumeIdOf(driveRoot(folder));
    // An unknown volume counts as not protected. A write that follows refuses it as well, because
    // it needs the volume id for the row.
    return !volid.isEmpty() && isInSelectedDir(connection, volid, folder);
}

RowWrite addProtectedFolderRow(DbConnection& connection, const QString& folder)
{
    uint64_t frn = 0;
    // The file id and volume id are read before the transaction starts, so the write lock is not
    // held during file system access.
    if (!fileIdOf(folder, frn)) {
        ServiceLog::instance().write(QStringLiteral("FRNFromPath failed") + numberText(errno));
        return RowWrite::Failed;
    }
    const QString volid = volumeIdOf(driveRoot(folder));
    if (volid.isEmpty())
        return RowWrite::Failed;
    // Joining drive and a stored path must give a full path again, so both helpers have to split a
    // folder at the same point.
    const QString drive = driveLetter(folder);
    const QString path = pathAfterDrive(folder);

    RowTransaction transaction(connection);
    if (!transaction.begun())
        return transaction.failure();
    // The rows are collected first, so the SELECT is finished before the loop deletes from the
    // same table.
    std::vector<FolderRow> rows;
    if (!rowsOfVolume(transaction, volid, rows))
        return transaction.failure();
    bool present = false;
    for (const FolderRow& row : rows) {
        // The folder's own row is kept for the UPDATE below and skips the deletion test. When
        // adding /data/a, a row for /data/a/b is deleted while the one for /data/a stays.
        if (row.path == path) {
            present = true;
            continue;
        }
        if (isUnder(folder, drive + row.path) &&
            !transaction.run(QStringLiteral("DELETE FROM dir_includes WHERE id=?"), {row.id}))
            return transaction.failure();
    }
    // The UPDATE also refreshes frn, which differs if the folder was deleted and created again
    // under the same path. The INSERT leaves selected and full_scan_done to the table's defaults.
    // SQLite integers are signed, so the cast stores an id above 2^63-1 as a negative number with
    // the same bits.
    const bool written =
        present ? transaction.run(QStringLiteral("UPDATE dir_includes SET frn=?, selected='y', full_scan_done='n' "
                                                 "WHERE volid=? AND path=?"),
                                  {static_cast<qint64>(frn), volid, path})
                : transaction.run(QStringLiteral("INSERT INTO dir_includes (volid, path, frn) VALUES (?, ?, ?)"),
                                  {volid, path, static_cast<qint64>(frn)});
    if (!written || !transaction.commit())
        return transaction.failure();
    return RowWrite::Written;
}

bool addProtectedFolderWithRetry(DbConnection& connection, const QString& folder, const RowWriteRetry& retry)
{
    std::chrono::milliseconds pause = retry.firstPause;
    for (int attempt = 1;; ++attempt) {
        const RowWrite result = addProtectedFolderRow(connection, folder);
        if (result != RowWrite::Busy)
            return result == RowWrite::Written;
        // Tested after the write and before the pause, so the last attempt is not followed by a
        // wait. The default of five attempts pauses 50, 100, 200 and 400 ms, 750 ms in all.
        if (attempt >= retry.attempts)
            break;
        if (retry.sleep)
            retry.sleep(pause);
        else
            std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    ServiceLog::instance().write(QStringLiteral("Add to protection: the options database stayed busy for ") + folder);
    return false;
}
