/*
 * Opens the options database, creates and seeds its tables, and answers questions about the
 * protected folders kept in dir_includes. Opening runs in a fixed order: claim the file, connect,
 * widen access, create the tables, then seed if asked. The folder tests read dir_includes afresh
 * on each call and put the volume's current drive in front of the stored paths before they
 * compare. Statements go through the single-attempt runners, so a failed read shows up as an empty
 * or false answer unless the return type can say otherwise.
 */
#include "catalog/OptionsDatabase.h"

#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/AccessGrant.h"
#include "foundation/ClaimedFiles.h"
#include "foundation/FileFilter.h"
#include "foundation/MorluxException.h"
#include "foundation/PathFilter.h"
#include "foundation/PathHelpers.h"
#include "foundation/Settings.h"
#include "foundation/VolumeHelpers.h"

#include <QDebug>

namespace {

const QString kStoreIdInsert = QStringLiteral("INSERT INTO store_id (storeid) values ('%1')");

void insertTypes(DbConnection& connection, const QString& table, const QList<FileType>& types)
{
    // One transaction covers the whole list, so the types become visible together.
    PlainTransaction transaction(connection);
    const QString statement = QStringLiteral("INSERT INTO %1 (suffix, description) VALUES (?, ?)").arg(table);
    for (const FileType& type : types) {
        // A rejected row, such as a suffix that is already there (the column is UNIQUE), is only
        // reported. The transaction is not marked failed, so the other types still commit.
        if (!execOnce(connection, statement, {type.suffix, type.description}))
            qDebug() << "SQL failed:" << statement;
    }
    transaction.end();
}

// The protected folders of a volume as full paths on its mount point.
QStringList includedFolders(DbConnection& connection, const QString& volid, bool selectedOnly)
{
    QString statement = QStringLiteral("SELECT path FROM dir_includes WHERE volid='%1'").arg(checkedVolid(volid));
    const QString root = driveOfVolumeId(volid);
    // Without a drive for the volume no full path can be built. The list is then empty and the
    // folder tests answer false.
    if (root.isEmpty())
        return {};
    const QString drive = driveLetter(root);
    if (selectedOnly)
        statement += QStringLiteral(" AND selected='y'");
    QStringList folders;
    // A read that fails looks the same here as a volume without folders.
    for (const QVariantList& row : selectRows(connection, statement).value_or(SqlRows{}))
        folders.append(drive + row.value(0).toString());
    return folders;
}

}  // namespace

QStringList optionsTablesSql()
{
    // IF NOT EXISTS lets these run at every opening without touching existing rows.
    // UNIQUE(volid,path) keeps a folder to one row per volume, while the same path may appear on
    // two volumes.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS file_excludes (id INTEGER PRIMARY KEY, suffix VARCHAR(8) UNIQUE,selected VARCHAR(1) DEFAULT 'y',description VARCHAR(64))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS dir_includes (id INTEGER PRIMARY KEY, volid VARCHAR(32),path VARCHAR(128),full_scan_done VARCHAR(1) DEFAULT 'n',selected varchR(1) DEFAULT 'y',frn INTEGER NOT NULL, UNIQUE(volid,path))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS store_id (id INTEGER PRIMARY KEY, storeid VARCHAR(32) UNIQUE)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS dynamic_file (id INTEGER PRIMARY KEY, suffix VARCHAR(8) UNIQUE,selected VARCHAR(1) DEFAULT 'y',description VARCHAR(64))"),
    };
}

bool openOptionsDb(DbConnection& connection, bool seed)
{
    // optionsDbPath() is evaluated inside the try as well, so an exception from finding the path
    // also ends as false.
    try {
        return openOptionsDbAt(connection, optionsDbPath(), seed);
    } catch (const MorluxException&) {
        return false;
    }
}

bool openOptionsDbAt(DbConnection& connection, const QString& path, bool seed)
{
    try {
        // Private to the administrators group before SQLite writes anything;
        // the grant then lets the group's members change the options.
        if (!claimAdministratorsFile(path))
            return false;
        if (!connection.open(path))
            return false;
        grantUsersModify(path);
        // A partly created schema is not handed out: the connection is closed before the failure
        // is reported.
        if (!createOptionsTables(connection)) {
            connection.close();
            return false;
        }
        if (seed) {
            seedDefaultTypes(connection);
            // initDefaultFolders works on the raw database handle, so the lock has to stay held
            // for the whole call.
            DbConnection::Lock lock(connection);
            PathFilter::instance().initDefaultFolders(lock.database());
        }
        return true;
    } catch (const MorluxException&) {
        connection.close();
        return false;
    }
}

bool createOptionsTables(DbConnection& connection)
{
    for (const QString& statement : optionsTablesSql()) {
        if (!execOnce(connection, statement))
            return false;
    }
    // On later openings the UNIQUE storeid rejects the same id again, which is the expected
    // outcome and leaves one row. A changed id would be added as a further row.
    execOnce(connection, kStoreIdInsert.arg(readStoreId()));
    return true;
}

bool seedDefaultTypes(DbConnection& connection)
{
    const std::optional<QVariant> count = selectValue(connection, QStringLiteral("SELECT count(*) FROM dynamic_file"));
    // Only dynamic_file decides. If it has rows, a file_excludes table that the user emptied stays
    // empty.
    if (!count || count->toLongLong() > 0)
        return false;
    insertDefaultExcludedTypes(connection);
    insertDefaultDynamicTypes(connection);
    return true;
}

void insertDefaultExcludedTypes(DbConnection& connection)
{
    insertTypes(connection, QStringLiteral("file_excludes"), defaultExcludedTypes());
}

void insertDefaultDynamicTypes(DbConnection& connection)
{
    insertTypes(connection, QStringLiteral("dynamic_file"), defaultDynamicTypes());
}

void resetIncludedDirScans(DbConnection& connection)
{
    // There is no WHERE, so folders that are not selected are reset too.
    execOnce(connection, QStringLiteral("UPDATE dir_includes SET full_scan_done='n'"));
}

void clearIncludedDirs(DbConnection& connection)
{
    execOnce(connection, QStringLiteral("DELETE FROM dir_includes"));
}

bool touchesIncludedDir(DbConnection& connection, const QString& volid, const QString& path)
{
    for (const QString& folder : includedFolders(connection, volid, false)) {
        // Both directions count. With the folder D:\Work\Docs, the path D:\Work\Docs\Old matches
        // by the first test and D:\Work by the second.
        if (isUnder(folder, path) || isUnder(path, folder))
            return true;
    }
    return false;
}

bool isInSelectedDir(DbConnection& connection, const QString& volid, const QString& path)
{
    for (const QString& folder : includedFolders(connection, volid, true)) {
        // Only one direction counts here: with D:\Work\Docs selected, its parent D:\Work gives
        // false.
        if (isUnder(folder, path))
            return true;
    }
    return false;
}

bool volumeHasSelectedDirs(DbConnection& connection, const QString& volid)
{
    // This asks the table alone, so unlike the folder tests it can answer true for a volume that
    // has no drive at the moment.
    const QString statement =
        QStringLiteral("SELECT * FROM dir_includes WHERE volid='%1' AND selected='y'").arg(checkedVolid(volid));
    const std::optional<SqlRows> rows = selectRows(connection, statement);
    return rows && !rows->empty();
}

std::optional<qint64> selectedDirCount(DbConnection& connection)
{
    const std::optional<QVariant> count =
        selectValue(connection, QStringLiteral("SELECT COUNT(*) FROM dir_includes WHERE selected='y'"));
    // COUNT(*) yields a row even for an empty table, so a missing value means the query failed and
    // must not be read as zero.
    if (!count)
        return std::nullopt;
    return count->toLongLong();
}

QString noProtectedFoldersMessage(const QString& storeType)
{
    return QStringLiteral("No protected folders for store type %1; add one with MorluxOptions or the folder menu")
        .arg(storeType);
}
