#include "platform/DurableFile.h"

#include "platform/SystemError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Owns one descriptor for the length of a call.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, so that an error of the close is seen.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool fail()
{
    setLastErrorFromErrno();
    return false;
}

bool syncPath(const std::string& path, int flags, bool folder)
{
    Descriptor file(::open(path.c_str(), flags | O_CLOEXEC));
    if (!file.valid())
        return fail();
    if (::fsync(file.get()) != 0) {
        if (!(folder && (errno == EINVAL || errno == ENOTSUP)))
            return fail();
    }
    if (!file.close())
        return fail();
    setLastError(ErrorSuccess);
    return true;
}

}  // namespace

bool createNewFile(const std::string& path, unsigned mode)
{
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid())
        return fail();
    if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) {
        const int saved = errno;
        ::unlink(path.c_str());
        errno = saved;
        return fail();
    }
    if (!file.close())
        return fail();
    setLastError(ErrorSuccess);
    return true;
}

bool syncFile(const std::string& path) { return syncPath(path, O_RDONLY, false); }

bool syncFolder(const std::string& path) { return syncPath(path, O_RDONLY | O_DIRECTORY, true); }

bool replaceFile(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail();
    setLastError(ErrorSuccess);
    return true;
}

}  // namespace platform
