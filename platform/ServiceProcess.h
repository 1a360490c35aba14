#pragma once

#include "platform/UniqueFd.h"

#include <optional>
#include <string>
#include <sys/types.h>

// Process control for a service without systemd: detaching into the
// background, the pid file that a running service holds locked, and stopping
// the process that holds it. Failures give the system's error number
// (platform/SystemError.h).
namespace platform {

// The pid file of a running service: written in one step (a new file renamed
// into place) and write-locked for as long as the object lives. The lock, not
// the number in the file, tells that the service runs, so a file left by a
// process that is gone never counts, whatever process now has its number.
class PidFileLock {
public:
    // Takes the pid file for this process. When another live process holds
    // it, fails with ErrorAlreadyExists and gives that process in *holder.
    static std::optional<PidFileLock> acquire(const std::string& path, int* error, pid_t* holder = nullptr);

    PidFileLock(PidFileLock&&) = default;
    PidFileLock& operator=(PidFileLock&&) = default;
    // Removes the file (when it is still this one) and releases the lock.
    ~PidFileLock();

private:
    PidFileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    UniqueFd fd_;
};

struct PidFileState {
    enum Kind { Absent, Stale, Running } kind = Absent;
    pid_t pid = 0;  // Running: the process holding the lock
};

PidFileState inspectPidFile(const std::string& path);
// Removes a pid file that no live process holds; true when none is left.
bool removeStalePidFile(const std::string& path);
// Waits up to timeoutMs (-1: no limit) until no process holds the pid file.
bool waitForPidFileRelease(const std::string& path, int timeoutMs);

// Sends a signal; returns 0 or the error number.
int signalProcess(pid_t pid, int signal);

// Detaches the calling (single-threaded) process from its terminal: fork,
// setsid, fork again; the service goes on in the grandchild, with "/" as its
// folder and its standard streams on /dev/null. The original process waits
// until the service reports how its start went and returns that code.
class Detachment {
public:
    enum class Role { Foreground, Service, Failed };

    static Detachment detach();

    Role role() const { return role_; }
    // Foreground: the code the service reported (non-zero when it ended
    // before reporting). Failed: the error number.
    int foregroundCode() const { return code_; }
    // Service: tells the waiting foreground process the start result.
    void reportStart(int code);

private:
    Role role_ = Role::Failed;
    int code_ = 0;
    UniqueFd report_;
};

}  // namespace platform
