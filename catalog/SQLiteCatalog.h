#pragma once

#include "catalog/DBCatalog.h"

// The catalog on its SQLite file: opens the catalog connection and supplies
// the schema statements.
class SQLiteCatalog : public DBCatalog {
public:
    explicit SQLiteCatalog(const QString& catalogPath) : DBCatalog(catalogPath) {}
    ~SQLiteCatalog() override;

    bool open() override;
    bool createFileTables(const QString& volid) override;
    QStringList catalogSchemaSql() const override;
    QStringList fileTableSql() const override;
    QStringList dentryTableSql() const override;

    // Adds the columns that older catalogs lack; the expected failures (the
    // column exists) are silent.
    void upgradeTables(const QString& volid);
};
