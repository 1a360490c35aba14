/*
 * Finds or makes the folder that takes a viewer's copies and holds it open, so that later work
 * goes through the descriptor. For the process's own user this is the folder of
 * internetCacheFolder; for another user it is reached in steps from /run/user or the home, with
 * the owner checked at each step. Only on the route through the home is a deletion list kept by
 * this class: it is cleared when the folder is opened and extended by deleteAtNextStart.
 */
#include "restore_browser/ViewerFolder.h"

#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "platform/BeneathFiles.h"
#include "platform/DescriptorIo.h"
#include "restore_browser/TempCopies.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// The folder and list names match those in TempCopies.cpp, so a user's own run of the browser can
// find and clear what root listed for them.
constexpr const char* kFolderName = "morlux-tarvik";
constexpr const char* kPendingListName = "pending-deletions";
constexpr qsizetype kLongestPendingList = 1 << 20;

void log(const QString& text) { ServiceLog::instance().write(text); }

bool isOwnedBy(int fd, uid_t user)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_uid == user;
}

// A folder given by a path that only root and the system control up to its
// last name, which must not be a link; it must be the user's.
UniqueFd openUsersFolder(const std::string& path, uid_t user)
{
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid() && !isOwnedBy(folder.get(), user))
        folder.reset();
    return folder;
}

// The named folder in parent, made for the user when missing; only a folder
// of the user's is used.
UniqueFd usersSubfolder(int parent, const char* name, uid_t user, gid_t group)
{
    UniqueFd folder = openFolderBeneath(parent, name);
    // errno must be read directly after the open, before another call can change it.
    if (!folder.valid() && errno == ENOENT) {
        const bool made = ::mkdirat(parent, name, 0700) == 0;
        folder = openFolderBeneath(parent, name);
        // Ownership is handed over only for a folder made here and still this process's own. If
        // someone else created the name first, mkdirat fails and the folder is left as it is, to
        // be judged by the owner check below.
        if (made && folder.valid() && isOwnedBy(folder.get(), ::geteuid()) && ::fchown(folder.get(), user, group) != 0)
            folder.reset();
    }
    if (folder.valid() && !isOwnedBy(folder.get(), user))
        folder.reset();
    return folder;
}

struct Account {
    gid_t group = 0;
    std::string home;
};

std::optional<Account> accountOf(uid_t user)
{
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    // pw_dir points into the local buffer, so the home is copied into a string before the buffer
    // goes. An entry too long for the buffer counts as no account.
    return Account{entry.pw_gid, entry.pw_dir ? entry.pw_dir : ""};
}

}  // namespace

ViewerFolder ViewerFolder::forUser(uid_t user)
{
    ViewerFolder folder = user == ::geteuid() ? ofOwnUser() : ofOtherUser(user);
    if (!folder.valid())
        log(QStringLiteral("No folder of user %1 to put a copy in").arg(user));
    return folder;
}

ViewerFolder ViewerFolder::ofOwnUser()
{
    ViewerFolder folder;
    folder.user_ = ::geteuid();
    folder.group_ = ::getegid();
    folder.path_ = internetCacheFolder();
    if (!folder.path_.isEmpty())
        folder.fd_.reset(::open(nativePath(folder.path_).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder;
}

ViewerFolder ViewerFolder::ofOtherUser(uid_t user)
{
    ViewerFolder folder;
    const std::optional<Account> account = accountOf(user);
    if (!account)
        return folder;
    folder.user_ = user;
    folder.group_ = account->group;
    folder.ownUser_ = false;
    const std::string runtime = "/run/user/" + std::to_string(user);
    // Once the runtime folder is found the home is not tried, even if the subfolder cannot be
    // made; the result then has a path but no open folder.
    if (const UniqueFd base = openUsersFolder(runtime, user); base.valid()) {
        folder.runtime_ = true;
        folder.fd_ = usersSubfolder(base.get(), kFolderName, user, account->group);
        folder.path_ = QFile::decodeName(QByteArray::fromStdString(runtime)) + '/' + kFolderName;
        return folder;
    }
    // A relative home would be resolved against this process's current folder. The home comes from
    // the account entry because the environment describes this process, not the other user.
    if (account->home.empty() || account->home.front() != '/')
        return folder;
    const UniqueFd home = openUsersFolder(account->home, user);
    if (!home.valid())
        return folder;
    const UniqueFd cache = usersSubfolder(home.get(), ".cache", user, account->group);
    if (!cache.valid())
        return folder;
    folder.fd_ = usersSubfolder(cache.get(), kFolderName, user, account->group);
    folder.path_ = QFile::decodeName(QByteArray::fromStdString(account->home)) + "/.cache/" + kFolderName;
    if (folder.valid())
        folder.clearPendingDeletions();
    return folder;
}

void ViewerFolder::deleteAtNextStart(const QString& name) const
{
    if (ownUser_) {
        ::deleteAtNextStart(path_ + '/' + name);
        return;
    }
    if (runtime_ || !valid())
        return;
    // Without O_NONBLOCK, opening a FIFO placed under this name would wait for a reader. Whatever
    // opens must still be a regular file.
    const UniqueFd list(::openat(fd(), kPendingListName,
                                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    // A second name of the file (a hard link the user made to someone else's
    // file) would have root append to, and hand over, that file.
    if (!list.valid() || ::fstat(list.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1)
        return;
    // A list just created by root belongs to root with mode 0600; it is given to the user so that
    // their own run can read it.
    if (status.st_uid != user_ && ::fchown(list.get(), user_, group_) != 0)
        return;
    const QByteArray line = QFile::encodeName(path_ + '/' + name) + '\n';
    writeAll(list.get(), line.constData(), size_t(line.size()));
}

// Once per process and folder, as for the own user's folder; only names in
// this folder are removed, through its descriptor.
void ViewerFolder::clearPendingDeletions() const
{
    static std::mutex mutex;
    static QSet<QString> cleared;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cleared.contains(path_))
            return;
        cleared.insert(path_);
    }
    QByteArray listed;
    {
        const UniqueFd list(::openat(fd(), kPendingListName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        // The user can write to this list, so its size is limited to 1 MiB (1 << 20 bytes) before
        // it is read into memory.
        if (!list.valid() || ::fstat(list.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_size > kLongestPendingList || !readToEnd(list.get(), listed))
            return;
    }
    const QString prefix = path_ + '/';
    for (const QByteArray& line : listed.split('\n')) {
        const QString path = QFile::decodeName(line);
        const QString name = path.mid(prefix.size());
        // The list's own name is skipped because the list is removed last. With flags of 0,
        // unlinkat removes files but no folders.
        if (path.startsWith(prefix) && !name.isEmpty() && !name.contains('/') && name != QLatin1String(kPendingListName))
            ::unlinkat(fd(), QFile::encodeName(name).constData(), 0);
    }
    ::unlinkat(fd(), kPendingListName, 0);
}
