#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <mutex>

// One volume the system can protect: a mounted ext4, xfs or btrfs filesystem
// on a block device, mounted as a whole (or, for btrfs, as a subvolume).
struct VolumeInfo {
    QString root;        // the mount point with a trailing '/'
    QString guidName;    // "\\?\Volume{<uuid>}\"
    QString label;       // empty when the filesystem has none
    QString fileSystem;  // "ext4", "xfs" or "btrfs"
    bool removable = false;
    QString device;      // "/dev/..."
};

// Appends the roots of the volumes (a volume whose UUID cannot be read
// included) and returns the list's length.
int listDrives(QStringList& roots);
// Appends the volumes that have a UUID and returns the list's length.
int listVolumes(QList<VolumeInfo>& volumes);
// Whether a volume is mounted at root ("/mnt/x/") whose UUID this process
// cannot read: its device is closed to the process's user and no udev link
// names it. listVolumes leaves such a volume out.
bool isVolumeIdClosedAt(const QString& root);

// The process-wide map between drive texts (mount points without the trailing
// '/', see PathHelpers.h) and volume ids. The latest mount wins: adding a
// volume at a drive replaces whatever was recorded for either.
class DriveVolumeMap {
public:
    static DriveVolumeMap& instance();

    // A text that is not a volume id is not recorded.
    void add(const QString& volid, const QString& drive);
    // The volume id of the longest recorded drive that holds the path; empty
    // when none does. Never changes the map.
    QString volumeIdOfDrive(const QString& path) const;
    QString driveOfVolumeId(const QString& volid) const;

private:
    mutable std::mutex mutex_;
    std::map<QString, QString> volumeByDrive_;
    std::map<QString, QString> driveByVolume_;
};
