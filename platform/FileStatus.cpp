/*
 * Asks the system about a path at the moment of the call and turns the answer into plain values,
 * or into nothing with the thread's last error set from errno.
 */
#include "platform/FileStatus.h"

#include "platform/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace platform {

namespace {
FileTime fileTime(const statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }
}  // namespace

std::optional<FileStatus> fileStatus(const std::string& path)
{
    struct statx st {};
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;
    if (::statx(AT_FDCWD, path.c_str(), 0, mask, &st) != 0) {
        setLastErrorFromErrno();
        return std::nullopt;
    }
    FileStatus status;
    status.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
    status.inode = st.stx_ino;
    status.isDirectory = S_ISDIR(st.stx_mode);
    status.hasWriteBits = (st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    status.size = st.stx_size;
    // The mask above only asks; stx_mask tells whether the filesystem gave a birth time. Without
    // this test a zero would pass as a birth in 1970.
    if (st.stx_mask & STATX_BTIME)
        status.birth = fileTime(st.stx_btime);
    status.access = fileTime(st.stx_atime);
    status.modification = fileTime(st.stx_mtime);
    status.change = fileTime(st.stx_ctime);
    return status;
}

std::optional<int64_t> availableBytes(const std::string& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        setLastErrorFromErrno();
        return std::nullopt;
    }
    // f_bavail counts blocks of f_frsize bytes, without those reserved for root: 1000 blocks of
    // 4096 are 4096000 bytes.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace platform
