#pragma once

#include "catalog/DbConnection.h"

#include <QString>

inline constexpr const char* kPendingTableSql =
    "CREATE TABLE IF NOT EXISTS file_pending (id INTEGER PRIMARY KEY AUTOINCREMENT, frn INTEGER NOT NULL, "
    "pfrn INTEGER DEFAULT -1, size INTEGER DEFAULT 0, name VARCHAR(64),volid VARCHAR(32),try_cnt INTEGER DEFAULT 0, "
    "UNIQUE(pfrn,name))";

// Opens the pending-file database at pendingDbPath() and creates its table.
// An exception on the way is logged ("Pending DB open exception") and gives false.
bool openPendingDb(DbConnection& connection);
// The same at a given path.
bool openPendingDbAt(DbConnection& connection, const QString& path);
