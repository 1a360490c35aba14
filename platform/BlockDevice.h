#pragma once

#include <optional>
#include <string>

// What the system needs to know of a filesystem's block device.
namespace platform {

// "/dev/<name>" of the block device major:minor; empty when there is none.
std::string blockDevicePath(unsigned major, unsigned minor);
// The device numbers of a block device node; nothing for another file.
std::optional<std::pair<unsigned, unsigned>> blockDeviceNumbers(const std::string& devicePath);

// From /sys/block/<disk>/removable (a partition answers for its disk).
bool isRemovableDevice(unsigned major, unsigned minor);

struct FilesystemIdentity {
    std::string uuid;   // as the filesystem keeps it, e.g. "0e7c1d2a-..."
    std::string label;  // empty when the filesystem has none
};

// Read with libblkid; an unprivileged caller falls back to the udev links
// below /dev/disk. Nothing when no UUID can be found.
std::optional<FilesystemIdentity> filesystemIdentity(const std::string& devicePath);
// Whether the rights on the device keep this process from opening it for
// reading, which reading its filesystem's UUID from the device itself takes.
bool isDeviceClosedToThisProcess(const std::string& devicePath);

// The UUID of the btrfs subvolume mounted at mountPoint; nothing for the
// top-level subvolume (whose UUID is the filesystem's) or on failure.
std::optional<std::string> btrfsSubvolumeUuid(const std::string& mountPoint);

// Formats 16 bytes as 8-4-4-4-12 lower-case hexadecimal.
std::string uuidText(const unsigned char bytes[16]);

}  // namespace platform
