/*
 * Answers questions about block devices and the filesystems on them from sysfs, libblkid, udev's
 * links and a btrfs ioctl. Device numbers lead to a path or to the removable flag, and a path
 * leads back to numbers or to a UUID and label. The identity is read from the device first and
 * from the udev links when that fails. The functions share no state, and a failed lookup comes
 * back as an empty or false result.
 */
#include "platform/BlockDevice.h"

#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"

#include <blkid/blkid.h>
#include <linux/btrfs.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

// The tree id btrfs reserves for the top level of a filesystem.
constexpr uint64_t kTopLevelSubvolume = 5;

// Resolving the link gives the device's place in the sysfs tree, where a partition's folder lies
// inside its disk's; isRemovableDevice relies on that nesting.
std::string sysfsDevicePath(unsigned major, unsigned minor)
{
    const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char resolved[PATH_MAX];
    return ::realpath(link.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The udev link in /dev/disk/<folder> that points at the device.
std::string udevLinkName(const std::string& folder, const std::string& devicePath)
{
    // Both sides are resolved to canonical paths, so a devicePath that is itself a link still
    // matches. The first matching entry is returned.
    char target[PATH_MAX];
    if (!::realpath(devicePath.c_str(), target))
        return {};
    UniqueDir dir(::opendir(folder.c_str()));
    if (!dir)
        return {};
    while (dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        char resolved[PATH_MAX];
        const std::string link = folder + "/" + entry->d_name;
        if (::realpath(link.c_str(), resolved) && std::string(resolved) == target)
            return entry->d_name;
    }
    return {};
}

// udev writes unusual bytes of a label as \xNN.
std::string unescapeUdev(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // In "My\x20Disk" the escape starts at i = 2: "20" becomes a space, i moves to 5 and the
        // loop's own step goes on to "D". The size test leaves a cut-off escape as it stands.
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// blkid_probe is already a pointer type, hence the remove_pointer_t where the unique_ptr is
// declared.
struct ProbeFree {
    void operator()(blkid_probe p) const { blkid_free_probe(p); }
};

std::optional<FilesystemIdentity> probe(const std::string& devicePath)
{
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree> pr(
        blkid_new_probe_from_filename(devicePath.c_str()));
    if (!pr)
        return std::nullopt;
    blkid_probe_enable_superblocks(pr.get(), 1);
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    // Only 0 is a clear result; finding nothing, an error or several conflicting signatures give
    // other values, and the device then counts as unidentified.
    if (blkid_do_safeprobe(pr.get()) != 0)
        return std::nullopt;
    const char* value = nullptr;
    size_t length = 0;
    FilesystemIdentity identity;
    // The value points into memory of the probe, so it is copied into a string before the probe is
    // freed. A missing UUID fails the whole lookup, a missing label does not.
    if (blkid_probe_lookup_value(pr.get(), "UUID", &value, &length) != 0 || !value)
        return std::nullopt;
    identity.uuid = value;
    if (blkid_probe_lookup_value(pr.get(), "LABEL", &value, &length) == 0 && value)
        identity.label = value;
    return identity;
}

}  // namespace

std::string uuidText(const unsigned char bytes[16])
{
    // 32 digits, 4 hyphens and the closing NUL make 37.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string blockDevicePath(unsigned major, unsigned minor)
{
    std::ifstream uevent("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/uevent");
    std::string line;
    // A line "DEVNAME=sda1" gives "/dev/sda1", the prefix being 8 characters long.
    while (std::getline(uevent, line)) {
        if (line.rfind("DEVNAME=", 0) == 0)
            return "/dev/" + line.substr(8);
    }
    return {};
}

std::optional<std::pair<unsigned, unsigned>> blockDeviceNumbers(const std::string& devicePath)
{
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    // st_rdev is the device the node stands for; st_dev would be the filesystem that holds the
    // node.
    return std::make_pair(static_cast<unsigned>(::major(st.st_rdev)), static_cast<unsigned>(::minor(st.st_rdev)));
}

bool isRemovableDevice(unsigned major, unsigned minor)
{
    std::string device = sysfsDevicePath(major, minor);
    if (device.empty())
        return false;
    // Only the whole disk has the "removable" file, so ".../sda/sda1" is cut back to ".../sda".
    if (exists(device + "/partition"))
        device = device.substr(0, device.rfind('/'));
    std::ifstream in(device + "/removable");
    int removable = 0;
    return (in >> removable) && removable == 1;
}

std::optional<FilesystemIdentity> filesystemIdentity(const std::string& devicePath)
{
    if (auto identity = probe(devicePath))
        return identity;
    const std::string uuid = udevLinkName("/dev/disk/by-uuid", devicePath);
    if (uuid.empty())
        return std::nullopt;
    return FilesystemIdentity{uuid, unescapeUdev(udevLinkName("/dev/disk/by-label", devicePath))};
}

bool isDeviceClosedToThisProcess(const std::string& devicePath)
{
    const UniqueFd device(::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // errno is read only after a failed open, and other failures, such as a missing node, answer
    // false. O_NONBLOCK keeps the open from waiting on the device.
    return !device.valid() && (errno == EACCES || errno == EPERM);
}

std::optional<std::string> btrfsSubvolumeUuid(const std::string& mountPoint)
{
    const UniqueFd folder(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return std::nullopt;
    btrfs_ioctl_get_subvol_info_args info{};
    // The ioctl fails on a folder of another filesystem, which therefore ends in nothing as well.
    if (::ioctl(folder.get(), BTRFS_IOC_GET_SUBVOL_INFO, &info) < 0 || info.treeid == kTopLevelSubvolume)
        return std::nullopt;
    return uuidText(info.uuid);
}

}  // namespace platform
