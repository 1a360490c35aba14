/*
 * Reads a folder into a vector, marking which entries are folders, and gives either the whole list
 * or nothing with the last error set.
 */
#include "platform/FolderEntries.h"

#include "platform/SystemError.h"
#include "platform/UniqueDir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

bool isFolderEntry(DIR* dir, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    // An entry that is gone by the time of this lookup counts as no folder and stays in the list.
    struct stat status {};
    return ::fstatat(::dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::optional<std::vector<FolderEntry>> folderEntries(const std::string& path)
{
    UniqueDir dir(::opendir(path.c_str()));
    if (!dir) {
        setLastErrorFromErrno();
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart;
        // it is cleared each time, as the lookup of an entry may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        entries.push_back(FolderEntry{entry->d_name, isFolderEntry(dir.get(), *entry)});
    }
    if (errno != 0) {
        setLastErrorFromErrno();
        return std::nullopt;
    }
    return entries;
}

}  // namespace platform
