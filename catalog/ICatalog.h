#pragma once

#include "catalog/DbConnection.h"

#include <QList>
#include <QString>

// A newly protected folder that waits for its first full scan.
struct FolderToScan {
    QString folder;  // full path: the mount point followed by the stored path
    qint64 id = 0;   // its dir_includes row
};

// The one interface through which the backup engine reads and writes what it
// remembers. The operations keep the engine's fixed order; the groups that
// are still to come (versions, directory entries, journal records, snapshots,
// limits, the pending queue) take their places among these.
class ICatalog {
public:
    virtual ~ICatalog() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    // Writes the queued versions in one transaction per database.
    virtual bool flushVersions() = 0;
    // Registers the volume mounted at root and makes its tables.
    virtual bool addVolume(const QString& root, const QString& volid, const QString& label) = 0;
    virtual void foldersToScan(const QString& root, const QString& volid, QList<FolderToScan>& folders) = 0;
    // Reloads both filters; false when either kept its old contents because
    // the options database could not be read (the caller skips the stage).
    virtual bool refreshFilters() = 0;
    virtual DbConnection& catalogDb() = 0;
    virtual DbConnection& optionsDb() = 0;
    virtual DbConnection& pendingDb() = 0;
    virtual bool hasSelectedDirs(const QString& volid) = 0;
};
