/*
 * Walks the volume depth first with a stack of pending folders in place of recursion. Each folder
 * is reopened by its path from the one root descriptor, checked against the inode number noted
 * when it was listed, and read in blocks of raw directory records. An item goes to visit before
 * its folder is pushed, so a parent is reported ahead of what it holds. A folder that can't be
 * opened or read is passed over, and the walk still returns true.
 */
#include "platform/VolumeWalker.h"

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "platform/VolumeSnapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace platform {

namespace {

// Keeps a path and an inode number, not an open descriptor, so a wide tree doesn't use up the
// process's descriptors.
struct PendingFolder {
    std::string relativePath;  // below the root, without a leading '/'
    uint64_t frn = 0;
};

// Opens a folder below the root without passing any symbolic link or mount.
int openBeneath(int rootFd, const std::string& relativePath)
{
    open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW guards just the last part of the path; these flags make the kernel refuse links
    // and mounts in the parts before it too.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, rootFd, relativePath.c_str(), &how, sizeof how));
}

}  // namespace

VolumeWalker::VolumeWalker(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}

bool VolumeWalker::walk(const std::function<bool(const VolumeEntry&)>& visit) const
{
    UniqueFd root(::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootStat {};
    if (!root.valid() || ::fstat(root.get(), &rootStat) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    // "." stands for the root and is tested for below, so that children of the root get "name" and
    // not "./name" as their path.
    std::vector<PendingFolder> pending{{".", uint64_t(rootStat.st_ino)}};
    // The records are read in place as dirent64, hence the alignment.
    alignas(dirent64) char buffer[32 * 1024];
    while (!pending.empty()) {
        const PendingFolder folder = std::move(pending.back());
        pending.pop_back();
        UniqueFd dir(folder.relativePath == "." ? ::dup(root.get()) : openBeneath(root.get(), folder.relativePath));
        struct stat dirStat {};
        // Gone, replaced or out of reach since it was listed: nothing to walk.
        if (!dir.valid() || ::fstat(dir.get(), &dirStat) != 0 || dirStat.st_dev != rootStat.st_dev ||
            uint64_t(dirStat.st_ino) != folder.frn)
            continue;
        for (;;) {
            // Zero is the end of the folder and a negative length is an error; both end this
            // folder only.
            const long length = ::syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (long offset = 0; offset < length;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
                offset += entry->d_reclen;
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                    continue;
                if (folder.relativePath == "." && std::strcmp(name, kSnapshotFolderName) == 0)
                    continue;
                VolumeEntry item{uint64_t(entry->d_ino), folder.frn, name, entry->d_type == DT_DIR};
                // Some filesystems give DT_UNKNOWN, so the type must come from stat. Known folders
                // are looked up as well, because only st_dev shows that another device starts
                // there.
                if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    item.isDirectory = S_ISDIR(st.st_mode);
                    // Another mount, or a btrfs subvolume or snapshot.
                    if (item.isDirectory && st.st_dev != rootStat.st_dev)
                        continue;
                    // The number from stat is the one compared with fstat when the folder is
                    // opened later.
                    item.frn = uint64_t(st.st_ino);
                }
                if (!visit(item))
                    return true;
                if (item.isDirectory)
                    pending.push_back({folder.relativePath == "." ? item.name : folder.relativePath + "/" + item.name,
                                       item.frn});
            }
        }
    }
    return true;
}

}  // namespace platform
