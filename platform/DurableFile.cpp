/*
 * Provides the separate steps for publishing a file that survives a crash, each recording its
 * outcome as the thread's last error. A writer creates a file under a temporary name, fills it,
 * syncs it, renames it over the target and then syncs the folder. Renaming before the data is
 * synced could leave the new name on incomplete content.
 */
#include "platform/DurableFile.h"

#include "platform/StreamFile.h"
#include "platform/SystemError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool fail()
{
    setLastErrorFromErrno();
    return false;
}

bool succeed()
{
    setLastError(ErrorSuccess);
    return true;
}

bool syncPath(const std::string& path, int flags, bool folder)
{
    UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC));
    if (!file.valid())
        return fail();
    if (::fsync(file.get()) != 0) {
        // Some file systems cannot sync a folder and answer with these codes; for a plain file the
        // same codes remain failures.
        if (!(folder && (errno == EINVAL || errno == ENOTSUP)))
            return fail();
    }
    return succeed();
}

}  // namespace

bool createNewFile(const std::string& path, unsigned mode)
{
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid())
        return fail();
    // Set explicitly because the umask filters the mode given to open.
    if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) {
        // Kept because closing and unlinking may overwrite the errno that explains the failure.
        const int saved = errno;
        file.reset();
        ::unlink(path.c_str());
        errno = saved;
        return fail();
    }
    return succeed();
}

bool syncFile(const std::string& path) { return syncPath(path, O_RDONLY, false); }

bool syncFolder(const std::string& path) { return syncPath(path, O_RDONLY | O_DIRECTORY, true); }

bool syncFilesystemOf(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail();
    const bool synced = ::syncfs(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) {
        errno = error;
        return fail();
    }
    return succeed();
}

bool replaceFile(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail();
    return succeed();
}

}  // namespace platform
