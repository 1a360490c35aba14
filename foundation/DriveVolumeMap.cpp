/*
 * Lists the mounted volumes that can be worked with and keeps a two-way map between drives and
 * volume ids. Listing filters the mount table down to one candidate per volume, then probes its
 * device for UUID and label through a process-wide cache. That cache is valid for one mount table
 * generation. The map is separate: it holds only what add is given, under its own lock.
 */
#include "foundation/DriveVolumeMap.h"

#include "foundation/VolumeHelpers.h"

#include "platform/BlockDevice.h"
#include "platform/FileStatus.h"
#include "platform/MountTable.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace {

// Every btrfs subvolume's own root folder has this inode number.
constexpr uint64_t kBtrfsSubvolumeRootInode = 256;

struct Candidate {
    platform::MountEntry mount;
    std::string device;
    unsigned major = 0;
    unsigned minor = 0;
};

bool isSupportedFileSystem(const std::string& type)
{
    return type == "ext4" || type == "xfs" || type == "btrfs";
}

// Only the topmost of mounts stacked on one mount point is visible.
std::vector<platform::MountEntry> visibleMounts()
{
    std::vector<platform::MountEntry> visible;
    std::map<std::string, size_t> byMountPoint;
    for (platform::MountEntry& entry : platform::mountTable()) {
        const auto found = byMountPoint.find(entry.mountPoint);
        if (found != byMountPoint.end()) {
            // A later mount on the same point replaces the earlier one but keeps its place in the
            // list.
            visible[found->second] = std::move(entry);
        } else {
            byMountPoint.emplace(entry.mountPoint, visible.size());
            visible.push_back(std::move(entry));
        }
    }
    return visible;
}

// A root other than "/" is a part of a filesystem. On btrfs it may still be a whole subvolume,
// such as "/@home", which the inode number of the mount point tells from a bind-mounted plain
// folder.
bool mountsWholeVolume(const platform::MountEntry& mount)
{
    if (mount.root == "/")
        return true;
    if (mount.fsType != "btrfs")
        return false;
    const auto status = platform::fileStatus(mount.mountPoint);
    return status && status->isDirectory && status->inode == kBtrfsSubvolumeRootInode;
}

std::vector<Candidate> candidates()
{
    std::vector<Candidate> result;
    std::set<std::string> seen;
    for (platform::MountEntry& mount : visibleMounts()) {
        if (!isSupportedFileSystem(mount.fsType) || !mountsWholeVolume(mount))
            continue;
        Candidate c;
        if (mount.fsType == "btrfs") {
            // Its mounts carry an anonymous device number; the source names the device.
            const auto numbers = platform::blockDeviceNumbers(mount.source);
            if (!numbers)
                continue;
            c.device = mount.source;
            std::tie(c.major, c.minor) = *numbers;
        } else {
            // Major number 0 belongs to no block device, so there is nothing to probe.
            if (mount.major == 0)
                continue;
            c.device = platform::blockDevicePath(mount.major, mount.minor);
            c.major = mount.major;
            c.minor = mount.minor;
            if (c.device.empty())
                continue;
        }
        // Built from the mount's own numbers and root, for example "8:1/". Two btrfs subvolumes
        // have different roots and both stay; a second mount of the same root is dropped. It must
        // be made before the mount is moved away.
        const std::string key = std::to_string(mount.major) + ":" + std::to_string(mount.minor) + mount.root;
        if (!seen.insert(key).second)
            continue;  // a bind mount of a volume already listed
        c.mount = std::move(mount);
        result.push_back(std::move(c));
    }
    return result;
}

// What a volume's block device says of it, read once per mount: probing every
// device at every pass costs more than the rest of an idle pass. Dropped with
// any change of the mount table, since a device can be given another
// filesystem only while unmounted and mount ids are reused.
struct Probed {
    std::optional<std::string> uuid;
    QString label;
    bool removable = false;
    bool closed = false;  // no UUID, because the device is closed to this process
};

Probed probe(const Candidate& c)
{
    Probed probed;
    const auto identity = platform::filesystemIdentity(c.device);
    // Subvolumes share one filesystem UUID, so the subvolume's own is preferred and the
    // filesystem's is the fallback.
    if (c.mount.fsType == "btrfs")
        probed.uuid = platform::btrfsSubvolumeUuid(c.mount.mountPoint);
    if (!probed.uuid && identity)
        probed.uuid = identity->uuid;
    probed.label = identity ? QString::fromUtf8(identity->label.c_str()) : QString();
    probed.removable = platform::isRemovableDevice(c.major, c.minor);
    probed.closed = !probed.uuid && platform::isDeviceClosedToThisProcess(c.device);
    return probed;
}

// Keeps the probes of one generation; a call with a different generation empties it first. The
// lock is not held while a device is read, so a slow device does not block other callers, though
// two may probe the same mount at once.
class ProbeCache {
public:
    Probed get(const Candidate& c, uint64_t generation)
    {
        const std::string key = std::to_string(c.mount.mountId) + '\n' + c.device + '\n' + c.mount.mountPoint;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) {
                probed_.clear();
                generation_ = generation;
            }
            if (const auto found = probed_.find(key); found != probed_.end())
                return found->second;
        }
        Probed probed = probe(c);
        // Only a probe that found a UUID is kept, so a failed or closed device is tried again at
        // the next call.
        if (probed.uuid && !probed.uuid->empty()) {
            std::lock_guard lock(mutex_);
            // Another thread may have moved the cache to a different generation during the probe;
            // this result is then returned but not stored.
            if (generation == generation_)
                probed_[key] = probed;
        }
        return probed;
    }

private:
    std::mutex mutex_;
    uint64_t generation_ = 0;
    std::map<std::string, Probed> probed_;
};

QString rootOf(const Candidate& c)
{
    const QString mountPoint = QString::fromLocal8Bit(c.mount.mountPoint.c_str());
    return mountPoint == "/" ? mountPoint : mountPoint + '/';
}

ProbeCache& probeCache()
{
    static ProbeCache cache;
    return cache;
}

}  // namespace

// Needs no probe, so it also lists volumes whose UUID cannot be read, which listVolumes leaves
// out. The count includes roots already in the list.
int listDrives(QStringList& roots)
{
    for (const Candidate& c : candidates())
        roots << rootOf(c);
    return static_cast<int>(roots.size());
}

int listVolumes(QList<VolumeInfo>& volumes)
{
    // Taken before the table is read: a change after it makes the next call probe again.
    const uint64_t generation = platform::mountTableGeneration();
    for (const Candidate& c : candidates()) {
        const Probed probed = probeCache().get(c, generation);
        if (!probed.uuid || probed.uuid->empty())
            continue;
        VolumeInfo info;
        info.root = rootOf(c);
        info.guidName = "\\\\?\\Volume{" + QString::fromLatin1(probed.uuid->c_str()) + "}\\";
        info.label = probed.label;
        info.fileSystem = QString::fromLatin1(c.mount.fsType.c_str());
        info.removable = probed.removable;
        info.device = QString::fromLocal8Bit(c.device.c_str());
        volumes << info;
    }
    return static_cast<int>(volumes.size());
}

bool isVolumeIdClosedAt(const QString& root)
{
    const uint64_t generation = platform::mountTableGeneration();
    for (const Candidate& c : candidates()) {
        // The root must be written as rootOf writes it: "/mnt/data/" matches, "/mnt/data" does
        // not.
        if (rootOf(c) == root)
            return probeCache().get(c, generation).closed;
    }
    return false;
}

DriveVolumeMap& DriveVolumeMap::instance()
{
    static DriveVolumeMap map;
    return map;
}

// Keeps the two maps exact inverses. If "/a" held X and now gets Y, X loses its drive; if Y was at
// "/b" before, "/b" loses its volume.
void DriveVolumeMap::add(const QString& volid, const QString& drive)
{
    if (!isVolumeId(volid))
        return;
    std::lock_guard lock(mutex_);
    // A different filesystem mounted where another was must not inherit its id.
    if (const auto old = volumeByDrive_.find(drive); old != volumeByDrive_.end() && old->second != volid)
        driveByVolume_.erase(old->second);
    if (const auto old = driveByVolume_.find(volid); old != driveByVolume_.end() && old->second != drive)
        volumeByDrive_.erase(old->second);
    volumeByDrive_[drive] = volid;
    driveByVolume_[volid] = drive;
}

QString DriveVolumeMap::volumeIdOfDrive(const QString& path) const
{
    std::lock_guard lock(mutex_);
    const QString* best = nullptr;
    // Below zero, so that the empty drive, with length 0, can still win.
    int bestLength = -1;
    for (const auto& [drive, volid] : volumeByDrive_) {
        // The longest matching drive wins. The character after the prefix must be a slash:
        // "/mnt/data" does not hold "/mnt/data2/x", where index 9 is '2'. An empty drive stands
        // for the root and holds every absolute path.
        const bool holds = drive.isEmpty() ? path.startsWith('/')
                                           : path.startsWith(drive) &&
                                                 (path.size() == drive.size() || path[drive.size()] == '/');
        if (holds && drive.size() > bestLength) {
            best = &volid;
            bestLength = static_cast<int>(drive.size());
        }
    }
    return best ? *best : QString();
}

QString DriveVolumeMap::driveOfVolumeId(const QString& volid) const
{
    std::lock_guard lock(mutex_);
    const auto found = driveByVolume_.find(volid);
    return found == driveByVolume_.end() ? QString() : found->second;
}
