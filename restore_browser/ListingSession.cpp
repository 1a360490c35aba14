/*
 * Answers the questions that repeated listings ask by looking in a hash first and querying the
 * database only on a miss. Owner lookups, table checks and protected folders are kept by volume or
 * table name, and general statements by their SQL text. Statements stay owned by the session and
 * are shared by callers that pass the same SQL, so one use must be finished before the next
 * begins. No member is locked, so a session must stay on one thread.
 */
#include "restore_browser/ListingSession.h"

#include "foundation/MorluxException.h"
#include "foundation/VolumeHelpers.h"

#include <QVariant>

ListingSession::ListingSession() : catalog_(NseConnection::openCatalog()) {}

ListingSession::~ListingSession()
{
    // The queries go before the connection they run on.
    ownerQueries_.clear();
    statements_.clear();
}

std::optional<QStringList> ListingSession::includedFolders(const QString& volid)
{
    // The stored value is itself an optional: a volume whose folders could not be read is
    // remembered as such and not asked for again in this session.
    const auto known = includes_.constFind(volid);
    if (known != includes_.constEnd())
        return *known;
    std::optional<QStringList> folders;
    {
        // An exception thrown here leaves before the insert below. The query is declared after the
        // connection so that it is destroyed first.
        NseConnection options = NseConnection::openOptions();
        QSqlQuery query(options.database());
        if (query.prepare(QStringLiteral("SELECT path FROM dir_includes WHERE volid=?"))) {
            query.bindValue(0, volid);
            if (query.exec()) {
                // Set before the first row is read, so a volume without rows gives an empty list,
                // which differs from nothing, the mark of a failed query.
                folders.emplace();
                while (query.next())
                    folders->append(query.value(0).toString());
            }
        }
    }
    includes_.insert(volid, folders);
    return folders;
}

std::optional<RecordedOwner> ListingSession::recordedOwner(const QString& volid, int64_t id, bool folder)
{
    // The volid becomes part of a table name, which SQL cannot bind as a value, so its form is
    // checked before any statement is built.
    if (!isVolumeId(volid))
        return std::nullopt;
    const QString table = (folder ? QStringLiteral("owner_dentry_") : QStringLiteral("owner_file_")) + volid;
    auto found = ownerQueries_.find(table);
    if (found == ownerQueries_.end()) {
        // Stays null when the table is missing or the statement cannot be prepared; the null is
        // stored as well, so later calls return without asking the catalog again.
        std::shared_ptr<QSqlQuery> prepared;
        if (hasTable(table)) {
            prepared = std::make_shared<QSqlQuery>(database());
            const QString key = folder ? QStringLiteral("dentry_id") : QStringLiteral("file_id");
            if (!prepared->prepare(QStringLiteral("SELECT mode, uid, gid FROM %1 WHERE %2=?").arg(table, key)))
                prepared.reset();
        }
        found = ownerQueries_.insert(table, prepared);
    }
    QSqlQuery* query = found->get();
    if (!query)
        return std::nullopt;
    query->bindValue(0, qint64(id));
    if (!query->exec() || !query->next())
        return std::nullopt;
    RecordedOwner owner{query->value(0).toUInt(), query->value(1).toUInt(), query->value(2).toUInt()};
    // The three values are copied out first, because finish gives up the current row; the
    // statement itself stays prepared for the next id.
    query->finish();
    return owner;
}

std::optional<RecordedOwner> ListingSession::recordedFileOwner(const QString& volid, int64_t pdentryId, int64_t fileId)
{
    if (!isVolumeId(volid))
        return std::nullopt;
    // A new volid or a new entry gives a new key, and with it a fresh read of the owners; asking
    // for the other versions of the same entry only looks in owners_.
    const QString key = volid + QLatin1Char('\n') + QString::number(pdentryId);
    if (key != ownersOf_) {
        ownersOf_ = key;
        owners_.clear();
        // This name contains spaces, so it cannot meet the "owner_file_" keys that recordedOwner
        // puts in the same hash for a different statement.
        const QString name = QStringLiteral("entry owners ") + volid;
        auto found = ownerQueries_.find(name);
        if (found == ownerQueries_.end()) {
            std::shared_ptr<QSqlQuery> prepared;
            if (hasTable(QStringLiteral("owner_file_") + volid)) {
                prepared = std::make_shared<QSqlQuery>(database());
                prepared->setForwardOnly(true);
                // SQLite keeps the written order for a CROSS JOIN: it goes through the entry's
                // files first and looks up the owner of each. Files without an owner row drop out
                // of the result.
                if (!prepared->prepare(QStringLiteral("SELECT f.file_id, o.mode, o.uid, o.gid FROM file_%1 f "
                                                      "CROSS JOIN owner_file_%1 o ON o.file_id=f.file_id "
                                                      "WHERE f.pdentry_id=?")
                                           .arg(volid)))
                    prepared.reset();
            }
            found = ownerQueries_.insert(name, prepared);
        }
        if (QSqlQuery* query = found->get()) {
            query->bindValue(0, qint64(pdentryId));
            if (query->exec())
                while (query->next())
                    owners_.insert(query->value(0).toLongLong(), RecordedOwner{query->value(1).toUInt(),
                                                                               query->value(2).toUInt(),
                                                                               query->value(3).toUInt()});
            query->finish();
        }
    }
    const auto found = owners_.constFind(fileId);
    if (found == owners_.constEnd())
        return std::nullopt;
    return *found;
}

bool ListingSession::hasTable(const QString& table)
{
    const auto known = tables_.constFind(table);
    if (known != tables_.constEnd())
        return *known;
    // An older catalog has no owner tables: the restore goes on as it always
    // did.
    QSqlQuery exists(database());
    bool found = false;
    if (exists.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name=?"))) {
        exists.bindValue(0, table);
        found = exists.exec() && exists.next();
    }
    tables_.insert(table, found);
    return found;
}

QSqlQuery* ListingSession::prepared(const QString& sql)
{
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        auto query = std::make_shared<QSqlQuery>(database());
        // Rows can only be stepped through with next, which spares Qt from keeping those already
        // read.
        query->setForwardOnly(true);
        // A failure (a busy catalog) is not kept: the next listing tries again.
        if (!query->prepare(sql))
            return nullptr;
        found = statements_.insert(sql, query);
    }
    // The hash holds shared pointers, so this address stays good when later statements make the
    // hash grow.
    return found->get();
}
