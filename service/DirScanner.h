#pragma once

#include "catalog/CatalogRecords.h"
#include "service/ChangeJrnl.h"

#include <QString>

#include <cstdint>
#include <vector>

class ICatalog;

// Builds a volume's directory tree in the catalog from a walk of the whole
// volume: folders only, the root first, all written in one transaction.
class DirScanner : public MFTRecordListener {
public:
    DirScanner(ICatalog* catalog, const QString& volid, const QString& rootPath, int64_t nextUsn);

    bool onRecord(const UsnRecordRef& ref) override;
    bool addRootEntry();
    void runMftScan();
    bool commitDentries();

    const std::vector<DentryRecord>& entries() const { return entries_; }

private:
    ICatalog* catalog_;
    QString volid_;
    QString rootPath_;
    int64_t nextUsn_;
    std::vector<DentryRecord> entries_;
};
