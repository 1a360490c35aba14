/*
 * Opens files for reading or writing with close-on-exec set and turns failures into the thread's
 * last error. The two backup openers share openForWritingElsewhere, which probes for writers with
 * a lease after the open. That probe shows one moment only: a writer may still open the file
 * afterwards.
 */
#include "platform/StreamFile.h"

#include "platform/BeneathFiles.h"
#include "platform/DescriptorIo.h"
#include "platform/SystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

UniqueFd openWith(const std::string& path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        setLastErrorFromErrno();
    return UniqueFd(fd);
}

// A read lease can be granted only while no descriptor anywhere has the file
// open for writing; it is given back at once, so no writer is ever held up.
bool openForWritingElsewhere(const UniqueFd& file)
{
    if (::fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(file.get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    // Only EAGAIN means a conflicting open; other errors, such as missing lease support, count as
    // no writer.
    return errno == EAGAIN;
}

}  // namespace

UniqueFd openForBackupRead(const std::string& path)
{
    UniqueFd file = openWith(path, O_RDONLY | O_NOATIME);
    // Linux allows O_NOATIME only to the file's owner or a privileged process; others get EPERM
    // and read without it.
    if (!file.valid() && errno == EPERM)
        file = openWith(path, O_RDONLY);
    if (!file.valid())
        return file;
    if (openForWritingElsewhere(file)) {
        // Closed before the error is set, so closing cannot disturb it.
        file.reset();
        setLastError(ErrorSharingViolation);
    }
    return file;
}

UniqueFd openForBackupReadBeneath(int base, const std::string& relative, struct stat* status)
{
    UniqueFd file = openFileBeneath(base, relative, O_RDONLY | O_NOATIME, status);
    if (file.valid() && openForWritingElsewhere(file)) {
        file.reset();
        setLastError(ErrorSharingViolation);
    }
    return file;
}

UniqueFd openForRead(const std::string& path)
{
    return openWith(path, O_RDONLY);
}

UniqueFd openForReadNoFollow(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; it is cleared again once
    // the file proves regular.
    UniqueFd file = openWith(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file.valid())
        return file;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // If fstat failed, the mode is still 0 and EINVAL results.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        setLastErrorFromErrno();
        return UniqueFd();
    }
    ::fcntl(file.get(), F_SETFL, O_RDONLY);
    return file;
}

UniqueFd openForWriteTruncate(const std::string& path)
{
    return openWith(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

int64_t readSome(const UniqueFd& file, void* buffer, int64_t length)
{
    // May return fewer bytes than asked, so callers loop until 0.
    const ssize_t n = readRetrying(file.get(), buffer, static_cast<size_t>(length));
    if (n < 0) {
        setLastErrorFromErrno();
        return -1;
    }
    return n;
}

int64_t fileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        setLastErrorFromErrno();
        return -1;
    }
    return st.st_size;
}

}  // namespace platform
