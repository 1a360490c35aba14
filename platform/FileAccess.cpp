/*
 * Changes which group may use a file, always through an open descriptor so that the checks and the
 * change meet the same file. Granting adds rights for a group to the POSIX ACL, or falls back to
 * the mode bits where ACLs are not supported; handing over moves the rights of other named groups
 * to one group. An ACL is edited in memory and written back in one call at the end, so a failure
 * before that leaves the file's own ACL as it was. The folder walks go on past a failing entry and
 * return the first error.
 */
#include "platform/FileAccess.h"

#include "platform/PrivateFiles.h"
#include "platform/SystemError.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <dirent.h>
#include <fcntl.h>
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
    // acl_create_entry may move the ACL to new storage and then updates *acl. That is why callers
    // release their Acl before calling and wrap the pointer again afterwards; an owner kept
    // meanwhile could free the old address.
    return acl_create_entry(acl, found) == 0 && acl_set_tag_type(*found, ACL_GROUP) == 0 &&
           acl_set_qualifier(*found, &group) == 0;
}

int grantWithoutAcl(int fd, const struct stat& st, gid_t group, int* failedStep)
{
    if (st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0)
        return fail(failedStep, 2, errno);
    // Bits are added to the mode read earlier: a file of 0640 becomes 0660, a folder of 0750
    // becomes 01770. The sticky bit is named again because st was read before the caller set it,
    // and this fchmod would otherwise clear it.
    mode_t mode = (st.st_mode & 07777) | S_IRGRP | S_IWGRP;
    if (S_ISDIR(st.st_mode))
        mode |= S_IXGRP | S_ISVTX;
    if (::fchmod(fd, mode) != 0)
        return fail(failedStep, 2, errno);
    return ErrorSuccess;
}

// Removes the named-group entries of other groups; *removed gets the
// rights they had. False when the ACL could not be walked or changed.
bool removeOtherGroups(acl_t acl, gid_t group, acl_permset_t into, bool* removedAny)
{
    acl_entry_t entry;
    int which = ACL_FIRST_ENTRY;
    while (acl_get_entry(acl, which, &entry) == 1) {
        which = ACL_NEXT_ENTRY;
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0)
            return false;
        // ACL_GROUP marks named groups only; the owning group's entry has a tag of its own and
        // stays.
        if (tag != ACL_GROUP)
            continue;
        const std::unique_ptr<gid_t, AclFree> qualifier(static_cast<gid_t*>(acl_get_qualifier(entry)));
        if (!qualifier || *qualifier == group)
            continue;
        acl_permset_t permissions;
        if (acl_get_permset(entry, &permissions) != 0)
            return false;
        // The rights are gathered before the entry goes, as permissions points into it. They add
        // up over the entries: r-- and -w- give rw-.
        for (acl_perm_t perm : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
            if (acl_get_perm(permissions, perm) == 1 && acl_add_perm(into, perm) != 0)
                return false;
        if (acl_delete_entry(acl, entry) != 0)
            return false;
        *removedAny = true;
        // Deleting moves the walk; it starts again from the first entry.
        which = ACL_FIRST_ENTRY;
    }
    return true;
}

// The other groups' entries of the descriptor's ACL go to the group.
int handOverAcl(int fd, gid_t group)
{
    Acl acl(acl_get_fd(fd));
    // Without ACLs there are no named groups to move, and the caller has already changed the
    // file's group.
    if (!acl)
        return errno == ENOTSUP || errno == EOPNOTSUPP ? ErrorSuccess : errorFromErrno(errno);
    // The removed rights are gathered in a spare entry's set of a scratch ACL.
    Acl scratch(acl_init(1));
    acl_t scratchRaw = scratch.release();
    acl_entry_t gathered;
    acl_permset_t rights;
    // rights points into the scratch ACL, which therefore has to live until the merge below. It is
    // cleared first, since rights are only added to it.
    const bool madeScratch = scratchRaw && acl_create_entry(&scratchRaw, &gathered) == 0 &&
                             acl_get_permset(gathered, &rights) == 0 && acl_clear_perms(rights) == 0;
    scratch.reset(scratchRaw);
    if (!madeScratch)
        return errorFromErrno(errno);
    bool removedAny = false;
    if (!removeOtherGroups(acl.get(), group, rights, &removedAny))
        return errorFromErrno(errno);
    if (!removedAny)
        return ErrorSuccess;
    acl_t raw = acl.release();
    acl_entry_t entry;
    acl_permset_t permissions;
    bool merged = groupEntry(&raw, group, &entry) && acl_get_permset(entry, &permissions) == 0;
    // Rights are only added: a group with r-x that takes over rw- ends with rwx.
    for (acl_perm_t perm : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
        merged = merged && (acl_get_perm(rights, perm) != 1 || acl_add_perm(permissions, perm) == 0);
    // The mask caps what named groups get, so it is computed anew from the entries; an old,
    // narrower one would hold back the rights just merged.
    merged = merged && acl_set_permset(entry, permissions) == 0 && acl_calc_mask(&raw) == 0;
    // acl is empty after the release, so taking raw back frees nothing and errno still tells of
    // the failed step.
    acl.reset(raw);
    if (!merged)
        return errorFromErrno(errno);
    return acl_set_fd(fd, acl.get()) == 0 ? ErrorSuccess : errorFromErrno(errno);
}

}  // namespace

int handOverToGroup(int fd, gid_t group)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errorFromErrno(errno);
    // The group changes before the ACL: when this is refused, no other group's rights have been
    // taken away.
    if (st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0)
        return errorFromErrno(errno);
    return handOverAcl(fd, group);
}

namespace {

bool ownWithOneLink(const struct stat& st, bool folder)
{
    // A file with a second link may also have a name outside the folder being handed over. Folders
    // are not held to one link, as their subfolders may count as links.
    return st.st_uid == ::geteuid() && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode) && st.st_nlink == 1);
}

// Everything below the open folder, deepest first.
int handOverBelow(int dir, gid_t group, int depth)
{
    // closedir closes the descriptor given to fdopendir, so the listing works on a duplicate and
    // dir stays open for openat.
    const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        return errorFromErrno(errno);
    }
    int firstError = ErrorSuccess;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a
        // link. What cannot be opened is passed over, not reported.
        const UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!child.valid() || ::fstat(child.get(), &st) != 0)
            continue;
        const bool folder = S_ISDIR(st.st_mode);
        if (!ownWithOneLink(st, folder))
            continue;
        // Contents come first; a subfolder whose contents gave an error is not handed over itself,
        // while its siblings are still handled.
        int error = folder && depth < 16 ? handOverBelow(child.get(), group, depth + 1) : ErrorSuccess;
        if (error == ErrorSuccess)
            error = handOverToGroup(child.get(), group);
        if (firstError == ErrorSuccess)
            firstError = error;
    }
    ::closedir(entries);
    return firstError;
}

}  // namespace

int handOverTreeToGroup(const std::string& folder, gid_t group)
{
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return errno == ENOENT ? ErrorSuccess : errorFromErrno(errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        return errorFromErrno(errno);
    if (st.st_gid == group || !ownWithOneLink(st, true))
        return ErrorSuccess;
    // The top folder's group is the mark that the tree is done. After an error below it is left
    // unchanged, so that the next call walks the tree again.
    const int error = handOverBelow(dir.get(), group, 0);
    return error == ErrorSuccess ? handOverToGroup(dir.get(), group) : error;
}

int handOverFolderToGroup(const std::string& folder, gid_t group, bool folderItself)
{
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return errno == ENOENT ? ErrorSuccess : errorFromErrno(errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        return errorFromErrno(errno);
    int firstError = ErrorSuccess;
    if (folderItself && st.st_uid == ::geteuid())
        firstError = handOverToGroup(dir.get(), group);
    const int listed = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        return firstError != ErrorSuccess ? firstError : errorFromErrno(errno);
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat fileStat {};
        if (!file.valid() || ::fstat(file.get(), &fileStat) != 0)
            continue;
        if (!S_ISREG(fileStat.st_mode) || fileStat.st_uid != ::geteuid() || fileStat.st_nlink != 1)
            continue;
        const int error = handOverToGroup(file.get(), group);
        if (firstError == ErrorSuccess)
            firstError = error;
    }
    ::closedir(entries);
    return firstError;
}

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
    // The sticky bit comes before the wider rights, so the grant never lets members write before
    // they are kept from removing others' files.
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
    // A filesystem may let the ACL be read and still refuse to store one; the mode bits serve then
    // too.
    if (acl_set_fd(fd, acl.get()) != 0) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP)
            return grantWithoutAcl(fd, st, group, failedStep);
        return fail(failedStep, 2, errno);
    }
    return ErrorSuccess;
}

}  // namespace platform
