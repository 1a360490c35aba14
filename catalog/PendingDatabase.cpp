/*
 * Opens the SQLite queue of pending files, brings an older table up to the present unique rule,
 * and reads due rows in batches per volume. Opening claims the file and its journal before SQLite
 * touches them, then sets the journal mode, creates the table and checks its rule. A reader walks
 * the queue by calling fetchPendingBatch again with the same lastId variable.
 */
#include "catalog/PendingDatabase.h"

#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/AccessGrant.h"
#include "foundation/ClaimedFiles.h"
#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"

namespace {

bool hasOldUniqueRule(DbConnection& connection)
{
    // SQLite keeps the text of the CREATE statement in sqlite_master. The present rule reads
    // UNIQUE(volid,pfrn,name), which does not contain the text searched for, so a rebuilt table is
    // not rebuilt again.
    const QString sql = selectValue(connection, QStringLiteral("SELECT sql FROM sqlite_master WHERE name='file_pending'"))
                            .value_or(QVariant())
                            .toString();
    return sql.contains(QStringLiteral("UNIQUE(pfrn,name)"));
}

bool rebuildPendingTable(DbConnection& connection)
{
    SqlTransaction transaction(connection);
    QString create = QString::fromLatin1(kPendingTableSql);
    create.replace(QStringLiteral("file_pending ("), QStringLiteral("file_pending_new ("));
    // The chain stops at the first failure, so the old table is dropped only after the copy.
    // SELECT * copies by position, so both tables need the same column order. Rows unique by
    // folder and name stay unique once volid joins the key.
    const bool copied = execSql(connection, create) &&
                        execSql(connection, QStringLiteral("INSERT INTO file_pending_new SELECT * FROM file_pending")) &&
                        execSql(connection, QStringLiteral("DROP TABLE file_pending")) &&
                        execSql(connection, QStringLiteral("ALTER TABLE file_pending_new RENAME TO file_pending"));
    if (!copied)
        transaction.markFailed();
    // end() answers true when BEGIN had failed, even if the work was marked failed, so copied must
    // be asked too.
    return transaction.end() && copied;
}

}  // namespace

bool openPendingDbAt(DbConnection& connection, const QString& path)
{
    if (!claimAdministratorsFile(path) || !claimAdministratorsFile(path + "-journal"))
        return false;
    if (!connection.open(path))
        return false;
    restrictToAdministrators(path);
    useTruncatedJournal(connection);
    // IF NOT EXISTS leaves an older table as it is, which is why its unique rule is checked next.
    if (!execSql(connection, QString::fromLatin1(kPendingTableSql)))
        return false;
    if (hasOldUniqueRule(connection) && !rebuildPendingTable(connection)) {
        ServiceLog::instance().write(QStringLiteral("Pending DB upgrade failed"));
        return false;
    }
    return true;
}

bool openPendingDb(DbConnection& connection)
{
    try {
        return openPendingDbAt(connection, pendingDbPath());
    } catch (const MorluxException&) {
        ServiceLog::instance().write(QStringLiteral("Pending DB open exception"));
        return false;
    }
}

void fetchPendingBatch(DbConnection& connection, std::vector<std::unique_ptr<PendingFileRow>>& rows,
                       qint64& lastId, const QString& volid)
{
    // arg() fills the lowest number first, so the batch size goes to %1 and the try limit to %2,
    // although %2 stands earlier in the text.
    const QString statement =
        QStringLiteral("SELECT * from file_pending WHERE id>=? AND volid=? AND try_cnt<%2 AND try_cnt!=-1 "
                       "ORDER BY id limit %1")
            .arg(kPendingBatchRows)
            .arg(kPendingTries);
    // With lastId 40 the read starts at id 41; if the last row read is 45, the next call starts at
    // 46. A failed read adds nothing and leaves lastId alone.
    for (const QVariantList& values :
         selectRows(connection, statement, {lastId + 1, checkedVolid(volid)}).value_or(SqlRows{})) {
        // Rows appended before the block stay in the list, and lastId matches the last of them, so
        // a later call goes on from there.
        if (isTransferBlocked())
            return;
        auto row = std::make_unique<PendingFileRow>();
        // The indexes follow the column order of kPendingTableSql. Index 5 is volid, which is
        // taken from the argument because the query already filtered on it.
        row->id = values.value(0).toLongLong();
        row->frn = values.value(1).toLongLong();
        row->pfrn = values.value(2).toLongLong();
        row->size = values.value(3).toLongLong();
        row->name = values.value(4).toString();
        row->volid = volid;
        row->tries = values.value(6).toInt();
        lastId = std::max(lastId, row->id);
        rows.push_back(std::move(row));
    }
}
