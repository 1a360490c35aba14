#include "platform/FileAccess.h"

#include "platform/PrivateFiles.h"
#include "platform/SystemError.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {

namespace {

struct AclFree {
    void operator()(void* object) const { acl_free(object); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

int fail(int* failedStep, int step, int errnoValue)
{
    if (failedStep)
        *failedStep = step;
    return errorFromErrno(errnoValue);
}

// The group's entry, added when the ACL has none yet.
bool groupEntry(acl_t* acl, gid_t group, acl_entry_t* found)
{
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP)
            continue;
        const std::unique_ptr<gid_t, AclFree> qualifier(static_cast<gid_t*>(acl_get_qualifier(entry)));
        if (qualifier && *qualifier == group) {
            *found = entry;
            return true;
        }
    }
    return acl_create_entry(acl, found) == 0 && acl_set_tag_type(*found, ACL_GROUP) == 0 &&
           acl_set_qualifier(*found, &group) == 0;
}

int grantWithoutAcl(int fd, const struct stat& st, gid_t group, int* failedStep)
{
    if (st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0)
        return fail(failedStep, 2, errno);
    mode_t mode = (st.st_mode & 07777) | S_IRGRP | S_IWGRP;
    if (S_ISDIR(st.st_mode))
        mode |= S_IXGRP | S_ISVTX;
    if (::fchmod(fd, mode) != 0)
        return fail(failedStep, 2, errno);
    return ErrorSuccess;
}

}  // namespace

int grantGroupReadWrite(const std::string& path, gid_t group, int* failedStep)
{
    if (path.empty())
        return fail(failedStep, 0, EINVAL);
    const UniqueFd file = openForRights(path);
    if (!file.valid())
        return fail(failedStep, 0, errno);
    return grantGroupReadWrite(file.get(), group, failedStep);
}

int grantGroupReadWrite(int fd, gid_t group, int* failedStep)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(failedStep, 0, errno);
    if (!rightsChangeRefusal(fd).empty())
        return fail(failedStep, 0, EPERM);
    const bool folder = S_ISDIR(st.st_mode);
    if (folder && !(st.st_mode & S_ISVTX) && ::fchmod(fd, (st.st_mode & 07777) | S_ISVTX) != 0)
        return fail(failedStep, 2, errno);

    Acl acl(acl_get_fd(fd));
    if (!acl) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP)
            return grantWithoutAcl(fd, st, group, failedStep);
        return fail(failedStep, 0, errno);
    }
    acl_t raw = acl.release();
    acl_entry_t entry;
    acl_permset_t permissions;
    const bool merged = groupEntry(&raw, group, &entry) && acl_get_permset(entry, &permissions) == 0 &&
                        acl_add_perm(permissions, ACL_READ) == 0 && acl_add_perm(permissions, ACL_WRITE) == 0 &&
                        (!folder || acl_add_perm(permissions, ACL_EXECUTE) == 0) &&
                        acl_set_permset(entry, permissions) == 0 && acl_calc_mask(&raw) == 0;
    acl.reset(raw);
    if (!merged)
        return fail(failedStep, 1, errno);
    if (acl_set_fd(fd, acl.get()) != 0) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP)
            return grantWithoutAcl(fd, st, group, failedStep);
        return fail(failedStep, 2, errno);
    }
    return ErrorSuccess;
}

}  // namespace platform
