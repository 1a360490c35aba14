/*
 * Finds the inode number behind a kernel file handle, by reading its bytes where the filesystem's
 * layout is known and by opening the item otherwise. The constructor reads the filesystem type,
 * the device and the btrfs subvolume once, and the later calls compare against those values.
 * Finding a folder's place has to open it, since its current name is taken from the system and not
 * from the handle. Each open lasts for one call, and an empty result means that the handle could
 * not be resolved.
 */
#include "platform/FileHandleInode.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr int64_t kExt4Magic = 0xEF53;
constexpr int64_t kXfsMagic = 0x58465342;
constexpr int64_t kBtrfsMagic = 0x9123683E;

// Handle types of the kernel's export operations.
constexpr int kInode32Gen = 0x01;        // u32 ino, u32 gen [, parent]
constexpr int kInode32GenParent = 0x02;
constexpr int kInode64Gen = 0x81;        // u64 ino, u32 gen (xfs and the generic 64-bit form)
constexpr int kInode64GenParent = 0x82;
constexpr int kBtrfsWithoutParent = 0x4d;  // u64 objectid, u64 root, u32 gen, ...
constexpr int kBtrfsWithParent = 0x4e;
constexpr int kBtrfsWithParentRoot = 0x4f;

template <typename T>
bool readAt(const file_handle& handle, size_t offset, T* value)
{
    // handle_bytes bounds the read: at offset 8 an eight-byte value needs a handle of at least 16
    // bytes. memcpy is used since that place need not be aligned.
    if (handle.handle_bytes < offset + sizeof(T))
        return false;
    std::memcpy(value, handle.f_handle + offset, sizeof(T));
    return true;
}

}  // namespace

FileHandleInode::FileHandleInode(const std::string& mountPoint) : mountPoint_(mountPoint)
{
    struct statfs fs {};
    // The btrfs number has its top bit set; cut to 32 bits it compares equal even where f_type is
    // signed and was extended. On failure the type stays 0 and decode goes by opening.
    if (::statfs(mountPoint.c_str(), &fs) == 0)
        fsType_ = int64_t(fs.f_type) & 0xFFFFFFFF;
    struct stat st {};
    if (::stat(mountPoint.c_str(), &st) == 0)
        device_ = st.st_dev;
    if (isBtrfs()) {
        std::vector<char> buffer(sizeof(file_handle) + MAX_HANDLE_SZ);
        auto* handle = reinterpret_cast<file_handle*>(buffer.data());
        // handle_bytes is the room offered to the kernel, which replaces it by the size used. In
        // the result the subvolume's number follows the eight bytes of the inode.
        handle->handle_bytes = MAX_HANDLE_SZ;
        int mountId = 0;
        uint64_t root = 0;
        if (::name_to_handle_at(AT_FDCWD, mountPoint.c_str(), handle, &mountId, 0) == 0 &&
            readAt(*handle, 8, &root))
            subvolume_ = root;
    }
}

bool FileHandleInode::isBtrfs() const
{
    return fsType_ == kBtrfsMagic;
}

std::optional<FileHandleInode::Item> FileHandleInode::decode(const file_handle& handle) const
{
    if (auto item = decodeInPlace(handle))
        return item;
    return decodeByOpening(handle);
}

std::optional<FileHandleInode::Item> FileHandleInode::decodeInPlace(const file_handle& handle) const
{
    Item item;
    if (fsType_ == kBtrfsMagic) {
        if (handle.handle_type != kBtrfsWithoutParent && handle.handle_type != kBtrfsWithParent &&
            handle.handle_type != kBtrfsWithParentRoot)
            return std::nullopt;
        uint64_t root = 0;
        if (!readAt(handle, 0, &item.inode) || !readAt(handle, 8, &root))
            return std::nullopt;
        // Each btrfs subvolume numbers its inodes by itself, so the inode alone could be mistaken
        // for another item's.
        item.onMountedSubvolume = root == subvolume_;
        return item;
    }
    if (fsType_ != kExt4Magic && fsType_ != kXfsMagic)
        return std::nullopt;
    if (handle.handle_type == kInode32Gen || handle.handle_type == kInode32GenParent) {
        uint32_t inode = 0;
        if (!readAt(handle, 0, &inode))
            return std::nullopt;
        item.inode = inode;
        return item;
    }
    if (handle.handle_type == kInode64Gen || handle.handle_type == kInode64GenParent) {
        if (!readAt(handle, 0, &item.inode))
            return std::nullopt;
        return item;
    }
    return std::nullopt;
}

// The mount is opened just for the call so that the recorder never keeps the
// volume busy. Works only while the item exists.
UniqueFd FileHandleInode::openByHandle(const file_handle& handle, int flags) const
{
    UniqueFd mount(::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mount.valid())
        return UniqueFd();
    // A file_handle ends in a variable-length array, which copying the struct alone would leave
    // out; the call also wants a writable handle.
    std::vector<char> copy(sizeof(file_handle) + handle.handle_bytes);
    std::memcpy(copy.data(), &handle, copy.size());
    return UniqueFd(::open_by_handle_at(mount.get(), reinterpret_cast<file_handle*>(copy.data()), flags | O_CLOEXEC));
}

std::optional<FileHandleInode::Item> FileHandleInode::decodeByOpening(const file_handle& handle) const
{
    const UniqueFd item = openByHandle(handle, O_PATH);
    struct stat st {};
    if (!item.valid() || ::fstat(item.get(), &st) != 0)
        return std::nullopt;
    return Item{uint64_t(st.st_ino), uint64_t(st.st_dev) == device_};
}

std::optional<FileHandleInode::Place> FileHandleInode::placeOfFolder(const file_handle& handle) const
{
    const UniqueFd folder = openByHandle(handle, O_PATH | O_DIRECTORY);
    if (!folder.valid())
        return std::nullopt;
    struct stat self {};
    struct stat parent {};
    UniqueFd up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid() || ::fstat(folder.get(), &self) != 0 || ::fstat(up.get(), &parent) != 0)
        return std::nullopt;
    // A folder that is its own parent is the root, which has no name.
    if (self.st_ino == parent.st_ino && self.st_dev == parent.st_dev)
        return Place{uint64_t(self.st_ino), {}};
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(folder.get());
    const ssize_t length = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (length <= 0)
        return std::nullopt;
    const std::string path(link, size_t(length));
    // Compared letter by letter, so mountPoint_ must be written as /proc shows it, without a
    // trailing slash.
    if (path == mountPoint_)
        return Place{uint64_t(self.st_ino), {}};
    const size_t slash = path.rfind('/');
    // The slash in the prefix keeps out neighbours: with /mnt/a mounted, /mnt/ab/c is refused,
    // while /mnt/a/b/c gives the name c and the inode of b.
    if (slash == std::string::npos || path.compare(0, mountPoint_.size() + 1, mountPoint_ + "/") != 0)
        return std::nullopt;
    return Place{uint64_t(parent.st_ino), path.substr(slash + 1)};
}

}  // namespace platform
