/*
 * Handles the pairs of SQLite files, catalog and options, that belong to one store id.
 * findLocalStoreId reads the id out of an options file and renames the pair to the names built
 * from it; repairDBs edits a catalog copy and then renames the copies over the final files. Both
 * open files through ScopedDatabase, whose connection is gone before the file is renamed.
 */
#include "setup/LocalDatabases.h"

#include "foundation/AccessGrant.h"
#include "foundation/ClaimedFiles.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "setup/RecoveryFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <cstdio>

namespace localdbs {

namespace {

void log(const QString& message) { ServiceLog::instance().write(message); }

bool isNas(const QString& storeType) { return storeType == QLatin1String("NAS"); }

// A connection of its own on one file, removed when it goes.
class ScopedDatabase {
public:
    // The UUID makes the connection name unique: addDatabase with a name already in use would
    // replace that other connection.
    explicit ScopedDatabase(const QString& path)
        : name_(path + '#' + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        // The timeout is in milliseconds, so a locked database fails after about 10 ms instead of
        // holding up the caller.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10"));
        // SQLite creates a missing file when it opens it, so the file check must come first.
        open_ = QFileInfo(path).isFile() && db.open();
    }
    ~ScopedDatabase()
    {
        {
            // This handle has to leave its block before removeDatabase runs, or Qt warns that the
            // connection is still in use.
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    bool isOpen() const { return open_; }
    QSqlDatabase database() const { return QSqlDatabase::database(name_, false); }

private:
    QString name_;
    bool open_ = false;
};

QString storeIdOf(const QString& optionsFile)
{
    ScopedDatabase db(optionsFile);
    if (!db.isOpen())
        return QString();
    QSqlDatabase database = db.database();
    // Declared after db and so destroyed before it: no query is left when the connection is
    // removed.
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("SELECT storeid from store_id")) || !query.next())
        return QString();
    return query.value(0).toString();
}

bool renameOver(const QString& from, const QString& to)
{
    // rename replaces an existing target in one step, where QFile::rename refuses to; both paths
    // must be on the same file system.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

void removeCompanions(const QString& database)
{
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        QFile::remove(database + QLatin1String(suffix));
}

}  // namespace

QString catalogPath(const QString& storeType, const QString& storeId)
{
    return dbsDir() + (isNas(storeType) ? nasCatalogDbFileName(storeId) : s3CatalogDbFileName(storeId));
}

QString optionsPath(const QString& storeType, const QString& storeId)
{
    return dbsDir() + (isNas(storeType) ? nasOptionsDbFileName(storeId) : s3OptionsDbFileName(storeId));
}

bool isOwnDatabase(const QString& path)
{
    return notOwnFileReason(path).isEmpty();
}

namespace {

// Logged once for each file left out.
bool takenAsOwn(const QString& path)
{
    const QString why = notOwnFileReason(path);
    if (why.isEmpty())
        return true;
    // A file that is merely absent is not worth a log line.
    if (why != QLatin1String("missing"))
        log(path + " was not made by root (" + why + "): it is not taken as a database of this computer");
    return false;
}

}  // namespace

QString findLocalStoreId(const QString& storeType, const QString& wantedId)
{
    const QString suffix = isNas(storeType) ? QStringLiteral(".NAS.opt.Tarvik.db3") : QStringLiteral(".S3.opt.Tarvik.db3");
    // QDir::Time puts the newest file first, so the first match can end the search.
    const QFileInfoList files = QDir(dbsDir()).entryInfoList(QDir::Files, QDir::Time);
    QString found;
    QString id;
    for (const QFileInfo& file : files) {
        const QString path = file.absoluteFilePath();
        if (!path.endsWith(suffix) || !takenAsOwn(path))
            continue;
        const QString fileId = storeIdOf(path);
        // An unreadable id is passed over only when a certain id is wanted; otherwise the newest
        // file decides, readable or not.
        if (fileId.isEmpty() && !wantedId.isEmpty())
            continue;
        if (wantedId.isEmpty() || fileId == wantedId) {
            found = path;
            id = fileId;
            break;
        }
    }
    // The id names files and SQL: only a valid one is taken.
    if (found.isEmpty() || !isValidStoreId(id))
        return QString();
    // Both sides are cleaned, so a doubled slash does not make a file that is already in place
    // look misnamed.
    const QString options = QDir::cleanPath(optionsPath(storeType, id));
    if (QDir::cleanPath(found) != options && !renameOver(found, options))
        return QString();
    // The catalog's name is the options name without its "opt" part: "x.S3.opt.Tarvik.db3" gives
    // "x.S3.Tarvik.db3".
    const QString catalogFound = QString(found).replace(QStringLiteral(".opt."), QStringLiteral("."));
    const QString catalog = QDir::cleanPath(catalogPath(storeType, id));
    if (QDir::cleanPath(catalogFound) != catalog) {
        // When the names differ, a catalog that is absent or not root's own also gives an empty
        // result.
        if (!takenAsOwn(catalogFound) || !renameOver(catalogFound, catalog))
            return QString();
    }
    return id;
}

// A file that cannot be opened, or that has no image table, counts as holding nothing.
bool holdsVersions(const QString& catalog)
{
    ScopedDatabase db(catalog);
    if (!db.isOpen())
        return false;
    QSqlDatabase database = db.database();
    QSqlQuery query(database);
    return query.exec(QStringLiteral("SELECT count(*) FROM image")) && query.next() && query.value(0).toLongLong() > 0;
}

bool markRestoredVolumes(QSqlDatabase& database)
{
    QSqlQuery query(database);
    // There is no WHERE, so a catalog without volumes succeeds too.
    query.prepare(QStringLiteral(
        "UPDATE vol_info SET full_scan_done=?, last_snapshot_time=?, current_jid=?, label=?"));
    query.addBindValue(QStringLiteral("n"));
    query.addBindValue(QDateTime::currentDateTime().addDays(-4).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    query.addBindValue(0);
    query.addBindValue(QStringLiteral("Tarvik-Restored"));
    return query.exec();
}

bool repairDBs(const QString& catalog, const QString& options, const RecoveryFolder& copies)
{
    if (!copies.made())
        return false;
    const QString catalogCopy = copies.copyOf(catalog);
    const QString optionsCopy = copies.copyOf(options);
    // A journal left by an earlier database of the same name must never be
    // applied to a recovered copy; a database that stays keeps its own.
    if (QFileInfo::exists(catalogCopy))
        removeCompanions(catalog);
    if (QFileInfo::exists(optionsCopy))
        removeCompanions(options);
    // Without a catalog copy there is nothing to prepare, and that counts as success.
    if (!QFileInfo::exists(catalogCopy))
        return true;
    // The inner block closes the connection before the rename, so SQLite has finished with the
    // copy when its name changes.
    bool ok = false;
    {
        ScopedDatabase db(catalogCopy);
        if (!db.isOpen()) {
            log("CMorluxSetupDlg::repairDBs,Cannot open database:" + catalogCopy);
            QFile::remove(catalogCopy);
            return false;
        }
        QSqlDatabase database = db.database();
        QSqlQuery query(database);
        // The volumes are marked only after the first update worked; if either fails, both copies
        // are dropped below.
        ok = query.exec(QStringLiteral("UPDATE history SET next_usn=0")) && markRestoredVolumes(database);
    }
    if (ok) {
        // Access is set before the rename rather than after it, so the final name does not show
        // the copy's old rights meanwhile.
        restrictToAdministrators(catalogCopy);
        ok = renameOver(catalogCopy, catalog);
        if (ok && QFileInfo::exists(optionsCopy)) {
            grantUsersModify(optionsCopy);
            ok = renameOver(optionsCopy, options);
        }
    }
    if (!ok) {
        QFile::remove(catalogCopy);
        QFile::remove(optionsCopy);
    }
    return ok;
}

}  // namespace localdbs
