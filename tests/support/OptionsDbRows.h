#pragma once

// The options database of the current machine root as the tests set it up
// and read it: a store id, folder-store settings and the database itself,
// then its rows, each query on a connection of its own.

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/Settings.h"

#include <QStringList>

namespace optionsdb {

inline void setUp(const QString& storeId, const QString& storeHost)
{
    writeStoreId(storeId);
    StoreSettings settings;
    settings.storeType = QStringLiteral("NAS");
    settings.nasHost = storeHost;
    writeStoreSettings(settings);
    DbConnection db;
    openOptionsDbAt(db, optionsDbPath(), true);
}

inline SqlRows query(const QString& statement, const QVariantList& bound = {})
{
    DbConnection db;
    db.open(optionsDbPath());
    return selectRows(db, statement, bound).value_or(SqlRows{});
}

inline bool exec(const QString& statement, const QVariantList& bound = {})
{
    DbConnection db;
    db.open(optionsDbPath());
    return execOnce(db, statement, bound);
}

// Every dir_includes row as "path selected full_scan_done".
inline QStringList folderRows()
{
    QStringList rows;
    for (const QVariantList& row :
         query(QStringLiteral("SELECT path, selected, full_scan_done FROM dir_includes ORDER BY path")))
        rows << row.value(0).toString() + ' ' + row.value(1).toString() + ' ' + row.value(2).toString();
    return rows;
}

}  // namespace optionsdb
