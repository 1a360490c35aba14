#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>

struct file_handle;

namespace platform {

// Turns the file handles that fanotify reports into inode numbers. ext4, xfs
// and btrfs lay their handles out differently; each is read directly, which
// also works for deleted items. Other handles go through open_by_handle_at.
class FileHandleInode {
public:
    struct Item {
        uint64_t inode = 0;
        // False for items of another btrfs subvolume than the mounted one.
        bool onMountedSubvolume = true;
    };

    // Reads the filesystem type and, on btrfs, the mounted subvolume.
    explicit FileHandleInode(const std::string& mountPoint);

    std::optional<Item> decode(const file_handle& handle) const;

    // Where a folder that still exists is now: the inode of its parent and
    // its name (empty for the volume's root). For events that carry no name.
    struct Place {
        uint64_t parentInode = 0;
        std::string name;
    };
    std::optional<Place> placeOfFolder(const file_handle& handle) const;

    bool isBtrfs() const;
    uint64_t mountedSubvolume() const { return subvolume_; }

private:
    std::optional<Item> decodeInPlace(const file_handle& handle) const;
    std::optional<Item> decodeByOpening(const file_handle& handle) const;
    UniqueFd openByHandle(const file_handle& handle, int flags) const;

    std::string mountPoint_;
    int64_t fsType_ = 0;
    uint64_t subvolume_ = 0;
    uint64_t device_ = 0;
};

}  // namespace platform
