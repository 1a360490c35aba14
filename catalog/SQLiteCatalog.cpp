/*
 * Sets up the catalog's SQLite file and supplies the table definitions to DBCatalog. Opening
 * secures the file and its journal, connects, sets the journal mode and only then passes on to the
 * base class. The schema methods just return statements; a '#' in them stands where the volume's
 * part of a table name goes. Columns added later appear both in these statements and in
 * upgradeTables.
 */
#include "catalog/SQLiteCatalog.h"

#include "catalog/SqlExec.h"
#include "foundation/AccessGrant.h"
#include "foundation/ClaimedFiles.h"
#include "catalog/SqlNames.h"

SQLiteCatalog::~SQLiteCatalog() { close(); }

bool SQLiteCatalog::open()
{
    // The catalog tells every protected file's name: administrators only,
    // from the moment the file exists (an older file is narrowed here too).
    // Its journal stays (truncated, not deleted), so holding both names
    // keeps anyone else's journal from being played into it.
    if (!claimAdministratorsFile(catalogPath()) || !claimAdministratorsFile(catalogPath() + "-journal"))
        return false;
    if (!catalogDb().open(catalogPath()))
        return false;
    restrictToAdministrators(catalogPath());
    // The mode belongs to the connection, so it is set at each opening, before DBCatalog::open()
    // takes over.
    useTruncatedJournal(catalogDb());
    return DBCatalog::open();
}

bool SQLiteCatalog::createFileTables(const QString& volid)
{
    const bool created = DBCatalog::createFileTables(volid);
    // This has to follow the creation, since ALTER needs the table to exist. It runs whatever the
    // base class answered, and its own outcome does not change the result.
    upgradeTables(volid);
    return created;
}

void SQLiteCatalog::upgradeTables(const QString& volid)
{
    // NOT NULL needs the default, which gives the rows already present the value 'n'. If the
    // column exists, the statement fails at once without retries, and execSql logs no failed
    // ALTER.
    execSql(catalogDb(), QStringLiteral("ALTER TABLE file_%1 ADD encrypted VARCHAR(1) NOT NULL DEFAULT 'n'")
                             .arg(checkedVolid(volid)));
    // The image table is shared by the volumes, so after the first success this fails quietly for
    // each further volume.
    execSql(catalogDb(), QStringLiteral("ALTER TABLE image ADD compressed_size INTEGER NOT NULL DEFAULT 0"));
}

QStringList SQLiteCatalog::catalogSchemaSql() const
{
    // CREATE TABLE IF NOT EXISTS does not alter an existing table. A new column therefore belongs
    // here for new catalogs and in upgradeTables for older ones.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS image (img_id INTEGER PRIMARY KEY AUTOINCREMENT , md5 VARCHAR(20) UNIQUE,rcnt INTEGER DEFAULT 0,img_size INTEGER DEFAULT -1,compressed_size INTEGER NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY AUTOINCREMENT, next_usn INTEGER DEFAULT 0, volid VARCHAR(24),last_protection TIMESTAMP,UNIQUE(volid))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS vol_info (id INTEGER PRIMARY KEY, volid VARCHAR(32) UNIQUE,drive VARCHAR(4),label VARCHAR(16), full_scan_done VARCHAR(1) DEFAULT 'n',last_snapshot_time TIMESTAMP,last_snapshot_guid VARCHAR(40),snapshot_state VARCHAR(16) DEFAULT 'deleted', frn INTEGER NOT NULL, current_jid INTEGER DEFAULT -1)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS store_id (id INTEGER PRIMARY KEY, storeid VARCHAR(32) UNIQUE)"),
    };
}

QStringList SQLiteCatalog::dentryTableSql() const
{
    // With deleted in the unique key, a folder can hold a live entry and a deleted one of the same
    // name side by side, but not two live ones.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS dentry_# (dentry_id INTEGER PRIMARY KEY AUTOINCREMENT,name VARCHAR(64),frn INTEGER, pfrn INTEGER DEFAULT 0,attrs VARCHAR(64),deleted VARCHAR(1) DEFAULT 'n', pid INTEGER DEFAULT -1,UNIQUE(pfrn,name,deleted))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS d_index0_# ON dentry_# (frn)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS d_index1_# ON dentry_# (pid)"),
        // Our own: the permission bits, owner and group of each folder.
        QStringLiteral("CREATE TABLE IF NOT EXISTS owner_dentry_# (dentry_id INTEGER PRIMARY KEY, mode INTEGER NOT NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL)"),
    };
}

QStringList SQLiteCatalog::fileTableSql() const
{
    // The unique key includes img_id, so one file can have several versions as long as each refers
    // to a different image.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS file_# (file_id INTEGER PRIMARY KEY,pdentry_id INTEGER, name VARCHAR(64),img_id INTEGER DEFAULT -1,save_time TIMESTAMP,attrs VARCHAR(64),encrypted VARCHAR(1) NOT NULL DEFAULT 'n',FOREIGN KEY(img_id) REFERENCES image(img_id),UNIQUE(pdentry_id,name,img_id))"),
        // Our own: the permission bits, owner and group of each version.
        QStringLiteral("CREATE TABLE IF NOT EXISTS owner_file_# (file_id INTEGER PRIMARY KEY, mode INTEGER NOT NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL)"),
    };
}
