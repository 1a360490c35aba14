#pragma once

#include "catalog/DbConnection.h"

#include <QString>

#include <chrono>
#include <functional>

// The extension's statements on dir_includes. A folder is named by its full
// path; its row by the volume id and the path after the mount point. Every
// value is bound.

// True when the folder is a selected protected folder or lies inside one.
bool isAlreadyProtected(DbConnection& connection, const QString& folder);

enum class RowWrite { Written, Busy, Failed };

// In one transaction: selects the folder's row again (scanned in full) or
// inserts it, and removes the rows of folders inside it, which the folder's
// own scan now covers. Busy when the database was locked, so nothing changed.
RowWrite addProtectedFolderRow(DbConnection& connection, const QString& folder);

// Runs the write up to five times while the database is busy, pausing 50 ms
// and then twice as long before each new attempt; any other failure ends it
// at once. The pause is given to sleep so that tests can watch it.
struct RowWriteRetry {
    int attempts = 5;
    std::chrono::milliseconds firstPause{50};
    std::function<void(std::chrono::milliseconds)> sleep;
};
bool addProtectedFolderWithRetry(DbConnection& connection, const QString& folder,
                                 const RowWriteRetry& retry = RowWriteRetry{});
