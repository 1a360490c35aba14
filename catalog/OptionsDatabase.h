#pragma once

#include "catalog/DbConnection.h"

#include <QString>
#include <QStringList>

#include <optional>

// The options database: protected folders and the excluded and dynamic file
// types, shared by the service and the user's programs.

QStringList optionsTablesSql();

// Opens the options database at optionsDbPath(), gives the administrators
// group modify access to the file, creates the tables and, with seed set,
// fills an empty type table from the built-in ones. Any exception gives false.
bool openOptionsDb(DbConnection& connection, bool seed);
// The same at a given path.
bool openOptionsDbAt(DbConnection& connection, const QString& path, bool seed);

// Each CREATE once (no retries), then the store id row (its failure ignored).
bool createOptionsTables(DbConnection& connection);

// Seeds both type tables when dynamic_file is empty. A count that cannot be
// read seeds nothing, so a busy database never brings back types the user
// removed. True when it seeded.
bool seedDefaultTypes(DbConnection& connection);
void insertDefaultExcludedTypes(DbConnection& connection);
void insertDefaultDynamicTypes(DbConnection& connection);

// Every protected folder of every volume is scanned again.
void resetIncludedDirScans(DbConnection& connection);
void clearIncludedDirs(DbConnection& connection);

// The service's test on a renamed folder: true when the path lies inside any
// protected-folder row of the volume (selected or not) or contains one.
bool touchesIncludedDir(DbConnection& connection, const QString& volid, const QString& path);
// The programs' test: true when the path is a selected protected folder of
// the volume or lies inside one.
bool isInSelectedDir(DbConnection& connection, const QString& volid, const QString& path);

bool volumeHasSelectedDirs(DbConnection& connection, const QString& volid);
// Selected protected folders of all volumes; nothing when the table cannot
// be read.
std::optional<qint64> selectedDirCount(DbConnection& connection);
// What is said when the options database of a store type protects nothing:
// its databases are named by the type, so a new type starts with none.
QString noProtectedFoldersMessage(const QString& storeType);
