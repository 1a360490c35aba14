#include "platform/FsIdentity.h"

#include "platform/SystemError.h"

#include <cerrno>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// An invalid id makes the call change nothing and answer the current one.
constexpr uid_t kAskUid = static_cast<uid_t>(-1);
constexpr gid_t kAskGid = static_cast<gid_t>(-1);

// The system calls themselves: they change the calling thread alone.
uid_t fsUid(uid_t uid) { return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)); }
gid_t fsGid(gid_t gid) { return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)); }

bool setFsUid(uid_t uid)
{
    fsUid(uid);
    return fsUid(kAskUid) == uid;
}

bool setFsGid(gid_t gid)
{
    fsGid(gid);
    return fsGid(kAskGid) == gid;
}

}  // namespace

UnixIdentity currentFsIdentity()
{
    return UnixIdentity{fsUid(kAskUid), fsGid(kAskGid)};
}

bool FsIdentityScope::switchTo(const UnixIdentity& identity)
{
    if (switched_) {
        errno = EINVAL;
        setLastErrorFromErrno();
        return false;
    }
    previous_ = currentFsIdentity();
    // The group first: once the user is no longer root the group may not
    // change any more.
    if (!setFsGid(identity.gid)) {
        errno = EPERM;
        setLastErrorFromErrno();
        return false;
    }
    if (!setFsUid(identity.uid)) {
        setFsGid(previous_.gid);
        errno = EPERM;
        setLastErrorFromErrno();
        return false;
    }
    switched_ = true;
    return true;
}

FsIdentityScope::~FsIdentityScope()
{
    if (!switched_)
        return;
    // Going back to an identity the thread had always succeeds; a thread left
    // working under another user's identity would be worse than no process.
    if (!setFsUid(previous_.uid) || !setFsGid(previous_.gid))
        std::abort();
}

}  // namespace platform
