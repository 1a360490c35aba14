#pragma once

#include <QString>

class QSqlDatabase;
class RecoveryFolder;

// The catalog and options databases of a store id on this computer, in the
// data folder's dbs/ folder, and what the setup does to them: find the id of
// a database already there, and prepare a recovered catalog so that the
// service scans every volume again.
namespace localdbs {

// The catalog and options paths of the id for the store type ("S3" or
// "NAS"; any other type counts as "S3").
QString catalogPath(const QString& storeType, const QString& storeId);
QString optionsPath(const QString& storeType, const QString& storeId);
// Whether a database file is root's own (a regular file root made, with one
// link): dbs/ is writable by the administrators group, so only such a file
// counts as a database of this computer.
bool isOwnDatabase(const QString& path);

// The id of a local options database of the store type: the newest one
// (or the one of wantedId, when given), its files renamed to the canonical
// names of that id. Files that are not root's own are never taken (each is
// logged). Empty when none is found or a rename fails.
QString findLocalStoreId(const QString& storeType, const QString& wantedId);

// Whether the catalog database holds stored contents (versions that a
// restore reads from its store).
bool holdsVersions(const QString& catalog);

// Makes the recovered copies in the recovery folder (copies.copyOf(catalog)
// and copies.copyOf(options)) the databases: every volume is marked for a
// full scan, then both take their final names with the access the service
// gives them. Journal, -wal and -shm files are removed only for a database
// being replaced. False (both copies removed) when the catalog copy cannot
// be prepared.
bool repairDBs(const QString& catalog, const QString& options, const RecoveryFolder& copies);
// Every vol_info row: not scanned, no journal id, the restored label, the
// last snapshot four days ago.
bool markRestoredVolumes(QSqlDatabase& database);

}  // namespace localdbs
