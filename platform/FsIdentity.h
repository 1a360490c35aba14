#pragma once

#include <sys/types.h>

// The calling thread's filesystem identity (the user and group the kernel
// checks file access against and gives new files). It belongs to the thread
// alone: switching it leaves every other thread of the process as it was
// (a thread started meanwhile starts with the identity of its creator).
namespace platform {

struct UnixIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The thread's filesystem user and group now.
UnixIdentity currentFsIdentity();

// Switches the thread's filesystem identity for the life of the object and
// switches it back when the object goes, also when it goes during an
// exception. Each change is read back after the call, because the system
// call itself reports no failure.
class FsIdentityScope {
public:
    FsIdentityScope() = default;
    ~FsIdentityScope();
    FsIdentityScope(const FsIdentityScope&) = delete;
    FsIdentityScope& operator=(const FsIdentityScope&) = delete;

    // False (EPERM) when the identity did not take; the thread then keeps
    // its own. A scope switches once.
    bool switchTo(const UnixIdentity& identity);
    bool switched() const { return switched_; }

private:
    UnixIdentity previous_;
    bool switched_ = false;
};

}  // namespace platform
