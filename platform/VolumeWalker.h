#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct VolumeEntry {
    uint64_t frn = 0;        // inode number
    uint64_t parentFrn = 0;  // inode number of the folder holding it
    std::string name;
    bool isDirectory = false;
};

// Lists every item of a mounted volume below its root, the root itself not
// included. The walk stays on the volume's device (other mounts and btrfs
// subvolumes are left out) and follows no symbolic link. The folder of our
// own snapshots at the root (kSnapshotFolderName) is no part of the volume's
// data and is left out too.
class VolumeWalker {
public:
    explicit VolumeWalker(std::string mountPoint);

    // visit returning false ends the walk early, which still counts as done.
    // False with the last error set when the root cannot be opened.
    bool walk(const std::function<bool(const VolumeEntry&)>& visit) const;

private:
    std::string mountPoint_;
};

}  // namespace platform
