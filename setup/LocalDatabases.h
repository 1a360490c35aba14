#pragma once

#include <QString>

class QSqlDatabase;

// The catalog and options databases of a store id on this computer, in the
// data folder's dbs/ folder, and what the setup does to them: find the id of
// a database already there, and prepare a recovered catalog so that the
// service scans every volume again.
namespace localdbs {

// The catalog and options paths of the id for the store type ("S3" or
// "NAS"; any other type counts as "S3").
QString catalogPath(const QString& storeType, const QString& storeId);
QString optionsPath(const QString& storeType, const QString& storeId);
// Where a recovered copy is written before it takes its final name.
inline QString restorePath(const QString& path) { return path + QStringLiteral(".restore"); }

// The id of a local options database of the store type: the newest one
// (or the one of wantedId, when given), its files renamed to the canonical
// names of that id. Empty when none is found or a rename fails.
QString findLocalStoreId(const QString& storeType, const QString& wantedId);

// Whether the catalog database holds stored contents (versions that a
// restore reads from its store).
bool holdsVersions(const QString& catalog);

// Makes the recovered copies (catalog + ".restore", options + ".restore")
// the databases: every volume is marked for a full scan, then both take
// their final names with the access the service gives them. Journal, -wal
// and -shm files are removed only for a database being replaced. False
// (both copies removed) when the catalog copy cannot be prepared.
bool repairDBs(const QString& catalog, const QString& options);
// Every vol_info row: not scanned, no journal id, the restored label, the
// last snapshot four days ago.
bool markRestoredVolumes(QSqlDatabase& database);

}  // namespace localdbs
