#pragma once

#include "catalog/CatalogRecords.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <vector>

class ICatalog;

// Brings a volume's existing directory entries in line with a fresh scan,
// inside the scan's transaction: a live entry whose frn was seen again takes
// the scanned name and parent (a folder renamed or moved while nobody
// watched), unless the folder now there was born later (a new folder on a
// reused inode); live entries not matched are marked deleted, and only
// folders without a live entry are inserted.
class DentryReconciler {
public:
    DentryReconciler(ICatalog* catalog, const QString& volid);

    // Loads the live entries and retires those not among the scanned ones.
    bool retireUnseen(const std::vector<DentryRecord>& scanned);
    // True when the entry had a live row, which now carries its place.
    bool updateLive(const DentryRecord& entry, bool* ok);

private:
    static bool isNewFolderOnOldInode(const DentryRecord& entry, const QString& name, qint64 pfrn,
                                      const QString& attrs, const QHash<qint64, const DentryRecord*>& scanned);

    ICatalog* catalog_;
    QString volid_;
    QSet<qint64> liveFrns_;
};
