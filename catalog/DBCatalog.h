#pragma once

#include "catalog/ICatalog.h"
#include "foundation/WaitTick.h"

#include <QStringList>

#include <mutex>

// The catalog over three SQLite databases (catalog, options, pending), held
// open from open() to the end of the object.
//
// Threads: each connection serialises its own statements and transactions
// (DbConnection). The catalog mutex guards the version queue and the contents
// in flight and is the first lock of the order: catalog mutex, catalog
// connection, pending connection.
class DBCatalog : public ICatalog {
public:
    explicit DBCatalog(const QString& catalogPath);
    ~DBCatalog() override;
    DBCatalog(const DBCatalog&) = delete;
    DBCatalog& operator=(const DBCatalog&) = delete;

    // Runs after the catalog connection is open: schema and store id row, then
    // the options and pending databases. readStoreId's MorluxException passes
    // to the caller. On failure the connections are closed again.
    bool open() override;
    void close() override;
    bool flushVersions() override;
    bool addVolume(const QString& root, const QString& volid, const QString& label) override;
    void foldersToScan(const QString& root, const QString& volid, QList<FolderToScan>& folders) override;
    bool refreshFilters() override;
    DbConnection& catalogDb() override { return catalogConnection_; }
    DbConnection& optionsDb() override { return optionsConnection_; }
    DbConnection& pendingDb() override { return pendingConnection_; }
    bool hasSelectedDirs(const QString& volid) override;

    virtual bool createDentryTables(const QString& root, const QString& volid);
    virtual bool createFileTables(const QString& volid);
    virtual QStringList catalogSchemaSql() const = 0;
    virtual QStringList fileTableSql() const = 0;
    virtual QStringList dentryTableSql() const = 0;

    QString catalogPath() const { return catalogPath_; }
    bool volumeRowExists(const QString& volid);

protected:
    bool createCatalogTables();
    // Runs statements with every '#' replaced by the (checked) volid.
    bool runVolumeStatements(const QStringList& statements, const QString& volid);

    std::mutex mutex_;

private:
    QString catalogPath_;
    DbConnection catalogConnection_;
    DbConnection optionsConnection_;
    bool seedOptions_ = true;
    DbConnection pendingConnection_;
};

// Flushes the catalog's queued versions at every tick while the engine waits
// for its store jobs.
class CatalogFlusher final : public WaitTick {
public:
    explicit CatalogFlusher(ICatalog* catalog) : catalog_(catalog) {}
    void tick(int64_t /*bytes*/) override { catalog_->flushVersions(); }

private:
    ICatalog* catalog_;
};
