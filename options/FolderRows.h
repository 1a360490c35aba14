#pragma once

#include "catalog/DbConnection.h"

#include <QString>

// The folder page's statements on dir_includes. A row is named by its volume
// id and its path after the mount point, exactly as stored; every value is
// bound. Each returns whether its statement succeeded.
namespace folderrows {

enum class RowState { Selected, Unselected, Absent, Unknown };

RowState state(DbConnection& db, const QString& volid, const QString& path);
// Selected stays; unselected is selected again and scanned in full; absent
// is inserted with the inode of folder. False when the inode cannot be read.
bool select(DbConnection& db, const QString& volid, const QString& path, const QString& folder);
bool unselect(DbConnection& db, const QString& volid, const QString& path);
// A folder inside another protected one: its row goes once its own full scan
// has finished (until then it stays, so nothing is missed).
bool removeNested(DbConnection& db, const QString& volid, const QString& path);
// A second spelling of a protected folder: its row goes.
bool removeDuplicate(DbConnection& db, const QString& volid, const QString& path);

}  // namespace folderrows
