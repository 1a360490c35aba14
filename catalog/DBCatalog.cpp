/*
 * Brings up the three databases behind the catalog (catalog, options and pending files) and
 * prepares the tables each volume needs. open() must succeed first: it creates the shared tables
 * and installs temporary triggers that keep running totals. addVolume or addDataVolume then makes
 * the tables of one volume, whose names end in its volid. The remaining methods read the options
 * database to find folders due for a full scan and to reload the filters. Methods that take a
 * volid from outside catch MorluxException and turn it into a plain failure or an empty result.
 */
#include "catalog/DBCatalog.h"

#include "catalog/OptionsDatabase.h"
#include "catalog/PendingDatabase.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/FileFilter.h"
#include "foundation/MorluxException.h"
#include "foundation/PathFilter.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"

#include <QDebug>
#include <QFileInfo>

DBCatalog::DBCatalog(const QString& catalogPath) : catalogPath_(catalogPath), openedAt_(engineState().now()) {}

// close() may already have been called by then, so it has to tolerate a second run.
DBCatalog::~DBCatalog() { close(); }

// The databases are opened in a fixed order, and a failure closes the ones opened before it, so a
// false result does not leave the catalog half open.
bool DBCatalog::open()
{
    // Marks from an earlier connection describe temporary counters that vanished with it. The new
    // counters start at 0 again, so an old mark could match by chance.
    forgetTotals();
    const bool tables = createCatalogTables();
    // The options database is not tried when the catalog tables failed.
    if (!tables || !openOptionsDb(optionsConnection_, seedOptions_)) {
        catalogConnection_.close();
        return false;
    }
    if (!openPendingDb(pendingConnection_)) {
        catalogConnection_.close();
        optionsConnection_.close();
        return false;
    }
    return true;
}

bool DBCatalog::createCatalogTables()
{
    for (const QString& statement : catalogSchemaSql()) {
        if (!execSql(catalogConnection_, statement))
            return false;
    }
    // Contents whose object was found missing or damaged in the store, until
    // a file with that content stores it again.
    if (!execSql(catalogConnection_, QStringLiteral("CREATE TABLE IF NOT EXISTS image_lost (md5 VARCHAR(32) PRIMARY KEY)")))
        return false;
    // The result is not checked: the catalog opens even when this row cannot be written.
    execSql(catalogConnection_, QStringLiteral("INSERT INTO store_id (storeid) values ('%1')").arg(readStoreId()));
    // This has to follow the schema statements, because SQLite refuses a trigger on a table that
    // does not exist.
    countTotalsWrites();
    return true;
}

void DBCatalog::countTotalsWrites()
{
    // Temporary objects of this connection only (nothing in the catalog file
    // changes): a count of writes to the tables the totals are read from,
    // and the image table's sums kept up to date row by row, so the totals
    // need the whole table only after another connection's commit.
    execSql(catalogConnection_, QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS totals_writes (n INTEGER NOT NULL)"));
    // The table must hold exactly one row: the triggers update it without a WHERE clause, and with
    // no row they would count nothing. The NOT EXISTS test keeps a running count when this is
    // called again.
    execSql(catalogConnection_, QStringLiteral("INSERT INTO temp.totals_writes (n) SELECT 0 WHERE NOT EXISTS "
                                               "(SELECT 1 FROM temp.totals_writes)"));
    execSql(catalogConnection_, QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS totals_sums (files INTEGER NOT NULL, "
                                               "bytes INTEGER NOT NULL, packed INTEGER NOT NULL, plain INTEGER NOT NULL)"));
    // Zeros are only a starting point. The triggers add differences, so for an image table that
    // already has rows these are not the totals until the sums have been filled from the whole
    // table.
    execSql(catalogConnection_, QStringLiteral("INSERT INTO temp.totals_sums SELECT 0, 0, 0, 0 WHERE NOT EXISTS "
                                               "(SELECT 1 FROM temp.totals_sums)"));
    // Makes six triggers; "image" with "INSERT", for example, gives totals_image_insert. SQLite
    // fires them once per row, so an update of three rows raises n by 3. Being temporary, they see
    // writes of this connection only.
    for (const char* table : {"image", "history"}) {
        for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
            execSql(catalogConnection_,
                    QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS totals_%1_%2 AFTER %3 ON main.%1 BEGIN "
                                   "UPDATE totals_writes SET n=n+1; END")
                        .arg(QLatin1String(table), QString::fromLatin1(event).toLower(), QLatin1String(event)));
        }
    }
    // The terms of the sums readTotals makes, for one row as NEW or OLD.
    const auto terms = [](const QString& row, const QString& sign) {
        // A row with rcnt 2, img_size 1000 and compressed_size 400 adds 2 to files, 1000 to bytes,
        // 400 to packed and 0 to plain; with compressed_size 0 it adds 1000 to plain instead. The
        // coalesce calls matter because one NULL term would turn the whole sum into NULL. A NULL
        // compressed_size adds to neither packed nor plain.
        return QStringLiteral("files=files%2coalesce(%1.rcnt,0), bytes=bytes%2coalesce(%1.img_size,0), "
                              "packed=packed%2coalesce(CASE WHEN %1.compressed_size!=0 THEN %1.compressed_size END,0), "
                              "plain=plain%2coalesce(CASE WHEN %1.compressed_size==0 THEN %1.img_size END,0)")
            .arg(row, sign);
    };
    const QString plus = QStringLiteral("+");
    const QString minus = QStringLiteral("-");
    // An update takes the old row out and puts the new one in, so unchanged columns cancel out:
    // rcnt going from 2 to 3 changes files by -2 and then +3. These terms must stay in step with
    // the sums in readTotals.
    const QString body[][2] = {
        {QStringLiteral("insert"), QStringLiteral("UPDATE totals_sums SET %1;").arg(terms(QStringLiteral("NEW"), plus))},
        {QStringLiteral("delete"), QStringLiteral("UPDATE totals_sums SET %1;").arg(terms(QStringLiteral("OLD"), minus))},
        {QStringLiteral("update"), QStringLiteral("UPDATE totals_sums SET %1; UPDATE totals_sums SET %2;")
                                       .arg(terms(QStringLiteral("OLD"), minus), terms(QStringLiteral("NEW"), plus))},
    };
    for (const auto& [event, statements] : body) {
        execSql(catalogConnection_, QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS totals_sums_%1 AFTER %2 ON main.image "
                                                   "BEGIN %3 END")
                                        .arg(event, event.toUpper(), statements));
    }
}

void DBCatalog::close()
{
    forgetTotals();
    catalogConnection_.close();
    optionsConnection_.close();
    pendingConnection_.close();
}

// Both marks are cleared under the catalog connection's lock, so a thread holding that lock never
// sees one cleared and the other still set.
void DBCatalog::forgetTotals()
{
    DbConnection::Lock lock(catalogConnection_);
    totalsMark_.clear();
    sumsDataVersion_.clear();
}

// Each '#' becomes the volid, so file_# turns into file_ab12 for the volid ab12, and a statement
// cannot use '#' for anything else. SQL cannot bind a table name as a parameter, which is why the
// volid passes through checkedVolid first. The run stops at the first failure; earlier statements
// are not undone here.
bool DBCatalog::runVolumeStatements(const QStringList& statements, const QString& volid)
{
    const QString suffix = checkedVolid(volid);
    for (QString statement : statements) {
        if (!execSql(catalogConnection_, statement.replace(QLatin1Char('#'), suffix)))
            return false;
    }
    return true;
}

bool DBCatalog::createDentryTables(const QString& /*root*/, const QString& volid)
{
    return runVolumeStatements(dentryTableSql(), volid);
}

bool DBCatalog::createFileTables(const QString& volid)
{
    // The index lets the orphan collection ask, for each content, whether a
    // version of any volume still uses it.
    return runVolumeStatements(fileTableSql(), volid) &&
           runVolumeStatements({QStringLiteral("CREATE INDEX IF NOT EXISTS f_index0_# ON file_# (img_id)")}, volid);
}

bool DBCatalog::volumeRowExists(const QString& volid)
{
    // A failed query counts as no row, so addVolume then tries an insert.
    const QString statement = QStringLiteral("SELECT count(*) FROM vol_info WHERE volid='%1'").arg(checkedVolid(volid));
    return selectValue(catalogConnection_, statement).value_or(0).toLongLong() > 0;
}

// Registers a volume or refreshes a known one, which may have come back under another drive or
// label. Nothing is written when the root's file id cannot be read.
bool DBCatalog::addVolume(const QString& root, const QString& volid, const QString& label)
{
    try {
        const QString suffix = checkedVolid(volid);
        uint64_t rootFrn = 0;
        if (!fileIdOf(root, rootFrn))
            return false;
        // SQLite integers are signed, so an id with the top bit set is stored as a negative
        // number. Lookups must use the same cast or they would miss the row.
        const QString frnText = QString::number(static_cast<qint64>(rootFrn));
        bool written;
        if (volumeRowExists(suffix)) {
            written = execSql(catalogConnection_,
                              QStringLiteral("UPDATE vol_info SET drive=?, label=?, frn=%1 WHERE volid='%2'")
                                  .arg(frnText, suffix),
                              {root, label});
        } else {
            written = execSql(catalogConnection_,
                              QStringLiteral("INSERT INTO vol_info (volid, drive, label, frn) VALUES ('%1', ?, ?, %2)")
                                  .arg(suffix, frnText),
                              {root, label});
        }
        // The tables are attempted only when the vol_info row was written. The two updates below
        // run in either case and do not affect the result.
        const bool result = written && createFileTables(suffix) && createDentryTables(root, suffix);

        execSql(catalogConnection_, QStringLiteral("UPDATE dentry_%1 SET name=? WHERE frn=%2").arg(suffix, frnText),
                {rootEntryName(root)});
        // Moves deleted entries off their old file id, so a lookup by that id no longer lands on
        // them. The entry with dentry_id 57 gets frn -57; running this again gives the same
        // values.
        execSql(catalogConnection_, QStringLiteral("UPDATE dentry_%1 SET frn=-dentry_id WHERE deleted='y'").arg(suffix));
        return result;
    } catch (const MorluxException& e) {
        ServiceLog::instance().write(QStringLiteral("DBCatalog::addVolume ") + e.message());
        return false;
    }
}

// Prepares a volume's tables and root entry without writing a vol_info row, unlike addVolume.
bool DBCatalog::addDataVolume(const QString& root, const QString& volid)
{
    try {
        const QString suffix = checkedVolid(volid);
        uint64_t rootFrn = 0;
        if (!fileIdOf(root, rootFrn) || !createFileTables(suffix) || !createDentryTables(root, suffix))
            return false;
        // A root entry that is already stored ends the call, so repeated calls do not commit it
        // again.
        if (dentryIdOf(suffix, static_cast<qint64>(rootFrn)) > 0)
            return true;
        // pfrn keeps its default 0, which marks the entry as a volume root.
        DentryRecord record;
        record.volid = suffix;
        record.name = rootEntryName(root);
        record.frn = static_cast<qint64>(rootFrn);
        record.attrs = attributeText(root);
        return commitDentry(suffix, record) > 0;
    } catch (const MorluxException& e) {
        ServiceLog::instance().write(QStringLiteral("DBCatalog::addDataVolume ") + e.message());
        return false;
    }
}

// Appends to the list without clearing it, so a caller can gather the folders of several volumes.
void DBCatalog::foldersToScan(const QString& root, const QString& volid, QList<FolderToScan>& folders)
{
    try {
        // The columns are read by position below, 0 for the id and 2 for the path, so the column
        // order of dir_includes matters.
        const QString statement =
            QStringLiteral("SELECT * FROM dir_includes WHERE volid='%1' AND full_scan_done='n' AND selected='y'")
                .arg(checkedVolid(volid));
        const QString drive = rootEntryName(root);
        for (const QVariantList& row : selectRows(optionsConnection_, statement).value_or(SqlRows{})) {
            const QString folder = drive + row.value(2).toString();
            // A folder that does not exist now is passed over, but its row stays unscanned and is
            // offered again by a later call.
            if (QFileInfo::exists(folder))
                folders.append(FolderToScan{folder, row.value(0).toLongLong()});
        }
    } catch (const MorluxException& e) {
        ServiceLog::instance().write(QStringLiteral("DBCatalog::foldersToScan ") + e.message());
    }
}

bool DBCatalog::refreshFilters()
{
    try {
        // The lock is held across both reloads, as they use the raw database handle. Each result
        // is stored before the two are combined, so the path filter is reloaded even when the type
        // filter fails.
        DbConnection::Lock lock(optionsConnection_);
        const bool types = FileFilter::instance().reload(lock.database());
        const bool paths = PathFilter::instance().reload(lock.database());
        return types && paths;
    } catch (const MorluxException& e) {
        qDebug() << "DBCatalog::refreshFilters Exception:" << e.message();
        return false;
    }
}

// An exception gives false as well, so a caller cannot tell a failed query from a volume with
// nothing selected; only the log shows the difference.
bool DBCatalog::hasSelectedDirs(const QString& volid)
{
    try {
        return volumeHasSelectedDirs(optionsConnection_, volid);
    } catch (const MorluxException& e) {
        ServiceLog::instance().write(QStringLiteral("DBCatalog::hasSelectedDirs ") + e.message());
        return false;
    }
}
