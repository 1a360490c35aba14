#pragma once

#include "catalog/CatalogRecords.h"
#include "catalog/DbConnection.h"

#include <QString>

#include <memory>
#include <vector>

// One row per file and volume: the same folder inode and name on two volumes
// are two files.
inline constexpr const char* kPendingTableSql =
    "CREATE TABLE IF NOT EXISTS file_pending (id INTEGER PRIMARY KEY AUTOINCREMENT, frn INTEGER NOT NULL, "
    "pfrn INTEGER DEFAULT -1, size INTEGER DEFAULT 0, name VARCHAR(64),volid VARCHAR(32),try_cnt INTEGER DEFAULT 0, "
    "UNIQUE(volid,pfrn,name))";

// Rows read per batch of a run of the queue.
inline constexpr int kPendingBatchRows = 500;
// Failed tries after which a row waits until the tries are reset.
inline constexpr int kPendingTries = 3;

// Opens the pending-file database at pendingDbPath() and creates its table.
// An exception on the way is logged ("Pending DB open exception") and gives false.
bool openPendingDb(DbConnection& connection);
// The same at a given path. A table of the older form, unique on the folder
// and name alone, is rebuilt with its rows.
bool openPendingDbAt(DbConnection& connection, const QString& path);

// The next batch of rows of the volume that are due (fewer than 3 failed
// tries, not parked), after lastId; lastId rises to the highest id read.
// Stops early when transfer is blocked.
void fetchPendingBatch(DbConnection& connection, std::vector<std::unique_ptr<PendingFileRow>>& rows,
                       qint64& lastId, const QString& volid);
