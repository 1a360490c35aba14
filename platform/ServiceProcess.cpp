/*
 * Runs a service without systemd on two kernel mechanisms: fcntl write locks on a pid file, and a
 * pipe between the starting process and its detached grandchild. lockCurrentFile is the shared way
 * in for acquire and removeStalePidFile, so both act on the file the path names at that moment.
 * inspectPidFile asks who holds the lock without taking it, and waitForPidFileRelease polls that
 * answer. These locks belong to one process and are not inherited by fork, so detach has to run
 * before acquire.
 */
#include "platform/ServiceProcess.h"

#include "platform/SystemError.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// The pid of the process holding a write lock on the file, or 0.
pid_t lockHolder(int fd)
{
    // Start and length stay 0, which with SEEK_SET covers the whole file, however long it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_GETLK takes no lock: it overwrites the struct with a conflicting lock, or sets F_UNLCK
    // when there is none. The caller's own locks do not conflict, so they give 0.
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return lock.l_pid;
}

bool tryWriteLock(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// True when the path still names the file open on fd.
bool namesSameFile(const std::string& path, int fd)
{
    struct stat byPath, byFd;
    return ::stat(path.c_str(), &byPath) == 0 && ::fstat(fd, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
           byPath.st_ino == byFd.st_ino;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Locks the file now at path (made empty when missing and create is set). Retries when the
// name was replaced between the open and the lock.
UniqueFd lockCurrentFile(const std::string& path, bool create, int* error, pid_t* holder)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
        if (!fd.valid()) {
            *error = errorFromErrno(errno);
            return {};
        }
        if (!tryWriteLock(fd.get())) {
            *error = ErrorAlreadyExists;
            if (holder)
                *holder = lockHolder(fd.get());
            return {};
        }
        // If another starter renames its file into place after our open, we have locked a file
        // that no longer has the name. The inode differs, and the next attempt opens the new file
        // and meets its lock.
        if (namesSameFile(path, fd.get()))
            return fd;
    }
    *error = ErrorSharingViolation;
    return {};
}

}  // namespace

std::optional<PidFileLock> PidFileLock::acquire(const std::string& path, int* error, pid_t* holder)
{
    int ignored = 0;
    error = error ? error : &ignored;
    *error = ErrorSuccess;
    // Holding the lock of the file now in place keeps every other starter
    // out while the new file is made.
    UniqueFd current = lockCurrentFile(path, true, error, holder);
    if (!current.valid())
        return std::nullopt;
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    UniqueFd fresh(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    // The new file is locked before the rename, so the path goes from one locked file straight to
    // another. The fsync comes first so that the name does not lead to unwritten content after a
    // crash.
    if (!fresh.valid() || !tryWriteLock(fresh.get()) ||
        !writeAll(fresh.get(), std::to_string(::getpid()) + "\n") || ::fsync(fresh.get()) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = errorFromErrno(errno);
        ::unlink(temporary.c_str());
        // The empty file made for the lock is no service's pid file.
        struct stat st;
        if (::fstat(current.get(), &st) == 0 && st.st_size == 0)
            ::unlink(path.c_str());
        return std::nullopt;
    }
    // Returning closes current, which drops only the lock on the replaced file.
    return PidFileLock(path, std::move(fresh));
}

PidFileLock::~PidFileLock()
{
    // Members are destroyed after this body, so the name goes while the lock still holds.
    if (fd_.valid() && namesSameFile(path_, fd_.get()))
        ::unlink(path_.c_str());
}

PidFileState inspectPidFile(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return {};
    const pid_t holder = lockHolder(fd.get());
    if (holder > 0)
        return {PidFileState::Running, holder};
    return {PidFileState::Stale, 0};
}

bool removeStalePidFile(const std::string& path)
{
    int error = 0;
    UniqueFd fd = lockCurrentFile(path, false, &error, nullptr);
    // A file that was already missing counts as removed.
    if (!fd.valid())
        return error == ErrorFileNotFound;
    ::unlink(path.c_str());
    return true;
}

bool waitForPidFileRelease(const std::string& path, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (inspectPidFile(path).kind != PidFileState::Running)
            return true;
        // The state is checked before the time, so even a timeout of 0 looks once. With 120 ms the
        // checks fall near 0, 50, 100 and 150 ms, and the last one gives up.
        if (timeoutMs >= 0 && Clock::now() - start > std::chrono::milliseconds(timeoutMs))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int signalProcess(pid_t pid, int signal)
{
    // To kill, 0 means the caller's process group and negative numbers mean other groups or every
    // process.
    if (pid <= 0)
        return ErrorInvalidParameter;
    return ::kill(pid, signal) == 0 ? ErrorSuccess : errorFromErrno(errno);
}

Detachment Detachment::detach()
{
    Detachment result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.code_ = errorFromErrno(errno);
        return result;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        result.code_ = errorFromErrno(errno);
        return result;
    }
    if (child > 0) {
        // While this copy of the write end stayed open, the read below would never see the end of
        // the pipe if the service died.
        writeEnd.reset();
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int code = 0;
        ssize_t got = 0;
        while ((got = ::read(readEnd.get(), &code, sizeof code)) < 0 && errno == EINTR) {
        }
        result.role_ = Role::Foreground;
        // Ended before it reported: a failed start.
        result.code_ = got == static_cast<ssize_t>(sizeof code) ? code : 1;
        return result;
    }
    readEnd.reset();
    ::setsid();
    const pid_t service = ::fork();
    // The session leader exits, so the service is not one and cannot gain a controlling terminal
    // by opening one. _exit skips the exit handlers and stdio buffers copied from the original
    // process.
    if (service != 0)
        ::_exit(service < 0 ? 1 : 0);
    if (::chdir("/") != 0) {
        // "/" always exists; nothing to do when it cannot be entered.
    }
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // If a standard stream was closed at the start, open may have returned 0, 1 or 2, which
        // must stay open.
        if (devNull > STDERR_FILENO)
            ::close(devNull);
    }
    result.role_ = Role::Service;
    result.report_ = std::move(writeEnd);
    return result;
}

void Detachment::reportStart(int code)
{
    // The descriptor is closed after the first report, so later calls, and calls in other roles,
    // do nothing.
    if (!report_.valid())
        return;
    (void)!::write(report_.get(), &code, sizeof code);
    report_.reset();
}

}  // namespace platform
