#pragma once

#include "catalog/CatalogRecords.h"
#include "service/LaterStages.h"

#include <QRunnable>
#include <QString>

#include <atomic>

class ICatalog;
class IStore;

// The copy of the catalog and options databases to the store. On the engine
// thread it records the databases' folder in the catalog (under the data
// folder's volume, added for this purpose when no folder of it is protected)
// and makes a consistent copy of each database; a DBBackupJob on the worker
// pool then stores both, records them as versions and names them in the
// store information.
class CatalogBackupStage final : public ICatalogBackupStage {
public:
    void backupCatalogDb(ICatalog* catalog, IStore* store, std::atomic<bool>& running) override;
};

// One database file to be copied: its path, its entry and its folder's
// directory-entry id in the catalog.
struct DatabaseToCopy {
    QString path;
    FileEntryRecord entry;
    qint64 parentId = 0;
};

// Stores the two copies made by the stage (the options database first),
// hands their versions to the catalog, writes the store information and
// only then LAST_DB_BACKUP. Clears the running flag on every way out.
class DBBackupJob final : public QRunnable {
public:
    DBBackupJob(ICatalog* catalog, IStore* store, DatabaseToCopy catalogDb, DatabaseToCopy optionsDb,
                QString volid, std::atomic<bool>& running);

    void run() override;

    // The copy's content is in the store and its version is with the
    // catalog. The copy file is deleted in every case.
    bool directDbBackup(const DatabaseToCopy& database);
    // The record of the copy at path, its digest that of the deflated bytes;
    // null when the copy cannot be read (or transfer was blocked meanwhile).
    StoreRecord* prepareRecordNocheck(const PendingFileRow& row, const QString& path, const QString& sourcePath,
                                      qint64 parentId);
    // True when the store information naming both copies was saved.
    bool updateStoreInfo();

    // The copy of a database: its path followed by ".tarvikbk".
    static QString copyPathOf(const QString& databasePath);

private:
    ICatalog* catalog_;
    IStore* store_;
    DatabaseToCopy catalogDb_;
    DatabaseToCopy optionsDb_;
    QString volid_;
    std::atomic<bool>& running_;
};
