/*
 * Carries out the store's file operations on ordinary folders with POSIX calls; for a mounted
 * share the same operations run inside a switch of identity, some after a mount check. A new file
 * goes from createNew through writes and a possible read-back to complete and replace, or to
 * completeLater, replaceLater and one syncAll for a whole group. The descriptor made at creation
 * serves the writing, the read-back and the sync, so a change of name does not disturb them. Group
 * and mode are set by one helper.
 */
#include "storage/LocalStoreFiles.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/PathHelpers.h"
#include "foundation/Settings.h"
#include "foundation/streams/DescriptorSink.h"
#include "foundation/streams/HashSinks.h"
#include "platform/BeneathFiles.h"
#include "platform/DescriptorIo.h"
#include "platform/DurableFile.h"
#include "platform/FileAccess.h"
#include "platform/FolderEntries.h"
#include "platform/LocalAccounts.h"
#include "platform/FileStatus.h"
#include "platform/MountTable.h"
#include "platform/StreamFile.h"
#include "platform/SystemError.h"
#include "platform/UnixGroups.h"
#include "storage/LocalUsers.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The administrators group's id, from the setting and the group database,
// looked up again once the last look-up is a few seconds old: every object
// file asks, and neither changes often. A failed look-up is not kept.
gid_t storeGroup()
{
    static std::mutex mutex;
    static std::optional<gid_t> cached;
    static std::chrono::steady_clock::time_point cachedAt;
    constexpr auto kFresh = std::chrono::seconds(5);
    // Taken before the look-up, so the five seconds count from its start: an id asked for at
    // second 10 serves until just before second 15.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        if (cached && now - cachedAt < kFresh)
            return *cached;
    }
    // The look-up runs outside the lock, so a slow group database does not hold up threads that
    // still find a fresh id. Two threads may both look up a stale id; the later one overwrites the
    // result.
    const std::optional<gid_t> group = platform::groupIdOf(readAdministratorsGroup().toStdString());
    // To narrow this value means that no group is known: the ownership is left alone and only the
    // mode is set.
    if (!group)
        return gid_t(-1);
    std::lock_guard lock(mutex);
    cached = group;
    cachedAt = now;
    return *group;
}

// Root and the administrators group; a filesystem that keeps no owners (a
// share), or an account that may not hand its files to that group, keeps
// what it has.
void narrow(int fd, mode_t mode, gid_t group = storeGroup())
{
    // The group goes first, and a refusal leaves the mode alone, so no access is opened to a group
    // other than the one asked for. With a umask of 077 a new 0640 file starts as 0600 and then
    // stays so; once the group is set, fchmod makes it 0640.
    if (group != gid_t(-1) && ::fchown(fd, uid_t(-1), group) != 0)
        return;
    ::fchmod(fd, mode);
}

void narrowFolder(const QString& folder, gid_t group = storeGroup())
{
    // A link put in the folder's place is not followed, so its target keeps its permissions. A
    // folder that cannot be opened is left as it is, without a report.
    const platform::UniqueFd fd(::open(nativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid())
        narrow(fd.get(), LocalStoreFiles::kFolderMode, group);
}

// Reads a file through the descriptor opened for it.
class DescriptorSource : public ISource {
public:
    explicit DescriptorSource(platform::UniqueFd file) : file_(std::move(file)) {}

    int64_t read(char* buffer, int64_t length) override
    {
        if (!file_.valid())
            throw MorluxException("Store file is closed", platform::ErrorInvalidParameter);
        const int64_t n = platform::readSome(file_, buffer, length);
        if (n < 0)
            throw MorluxException("Store file read error", platform::setLastErrorFromErrno());
        return n;
    }
    int64_t size() override { return file_.valid() ? platform::descriptorSize(file_.get()) : 0; }
    bool open() override { return file_.valid(); }
    void close() override { file_.reset(); }

private:
    platform::UniqueFd file_;
};

// Writes a new file through the descriptor that made it; it is never
// reopened by name.
class DescriptorWriter : public IStoreFileWriter {
public:
    // file_ must stay declared before sink_: members are built in that order, and sink_ takes its
    // descriptor from file_.
    DescriptorWriter(platform::UniqueFd file, const QString& path) : file_(std::move(file)), sink_(file_.get()), path_(path) {}

    bool open() override { return file_.valid(); }
    // Does not close the file, because readBackMd5Hex and complete still need the descriptor.
    // complete, completeLater or the destructor releases it.
    void close() override {}
    int64_t write(const char* data, int64_t length) override
    {
        const int64_t n = sink_.write(data, length);
        total_ += n;
        return n;
    }
    QString readBackMd5Hex() override
    {
        MD5Sink hash;
        char buffer[32768];
        off_t offset = 0;
        for (;;) {
            // pread leaves the write position where it was, so writing can go on after a
            // read-back. A file of 70000 bytes typically comes as 32768, 32768 and 4464 bytes,
            // then 0 ends the loop; shorter pieces work too, since offset moves by what was read.
            const ssize_t n = ::pread(file_.get(), buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw MorluxException("Cannot read back file:" + path_, platform::setLastErrorFromErrno());
            if (n == 0)
                break;
            hash.write(buffer, n);
            offset += n;
        }
        return hash.md5Hex();
    }
    bool complete() override
    {
        const bool ok = file_.valid() && platform::syncDescriptor(file_.get());
        // The error is taken before the reset, since closing may change errno. The file is closed
        // even after a failed sync, so complete cannot be tried again.
        if (!ok)
            platform::setLastErrorFromErrno();
        file_.reset();
        return ok;
    }
    bool completeLater() override
    {
        // True says only that the file was still open; its data has not been flushed yet.
        const bool ok = file_.valid();
        file_.reset();
        return ok;
    }

private:
    platform::UniqueFd file_;
    DescriptorSink sink_;
    QString path_;
};

}  // namespace

std::optional<StoreFileStatus> LocalStoreFiles::status(const QString& path)
{
    const auto status = platform::fileStatus(nativePath(path));
    if (!status)
        return std::nullopt;
    return StoreFileStatus{status->isDirectory, static_cast<int64_t>(status->size), status->modification.seconds};
}

int LocalStoreFiles::makeFolders(const QString& folder)
{
    const QString clean = QDir::cleanPath(folder);
    // An existing folder ends the recursion and keeps its group and mode. For /a/b/c with only /a
    // present, b is made and narrowed first, then c.
    if (QFileInfo(clean).isDir())
        return 0;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean) {
        // This call is virtual: for a mounted share it goes through the override, which checks the
        // mount and switches identity again for the parent.
        const int error = makeFolders(parent);
        if (error != 0)
            return error;
    }
    // Another thread may have made the folder since the check, so EEXIST counts as success. The
    // umask may have cut the mode given here, which is why narrowFolder follows.
    if (::mkdir(nativePath(clean).c_str(), kFolderMode) != 0 && errno != EEXIST)
        return platform::errorFromErrno(errno);
    narrowFolder(clean);
    return 0;
}

int LocalStoreFiles::makeFoldersBelow(const QString& base, const QString& folder)
{
    const QString top = QDir::cleanPath(base);
    // For base /srv/store, the folder /srv/store/a/b gives "a/b", /srv/other gives "../other" and
    // is refused, and the base itself gives ".", which leaves nothing to make.
    const QString below = QDir(top).relativeFilePath(QDir::cleanPath(folder));
    if (below.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(below))
        return platform::ErrorInvalidParameter;
    const platform::UniqueFd baseFd(::open(nativePath(top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd.valid())
        return platform::setLastErrorFromErrno();
    if (below == QLatin1String("."))
        return 0;
    // Level by level, so each folder made here gets the store's group.
    QString walked;
    for (const QString& name : below.split('/', Qt::SkipEmptyParts)) {
        walked += (walked.isEmpty() ? QString() : QStringLiteral("/")) + name;
        bool made = false;
        const platform::UniqueFd level =
            platform::makeFoldersBeneath(baseFd.get(), nativePath(walked), kFolderMode, &made);
        if (!level.valid())
            return platform::setLastErrorFromErrno();
        if (made)
            narrow(level.get(), kFolderMode);
    }
    return 0;
}

bool LocalStoreFiles::removeFolder(const QString& folder) { return QDir().rmdir(folder); }

void LocalStoreFiles::secureFolder(const QString& folder)
{
    // Objects stored while another group was the administrators' go to
    // today's group, so members of the old one read none of them. The group
    // is looked up afresh: this runs when a store is made ready, not per object.
    const std::optional<gid_t> group = platform::groupIdOf(readAdministratorsGroup().toStdString());
    if (!group) {
        narrowFolder(folder, gid_t(-1));
        return;
    }
    const int error = platform::handOverTreeToGroup(nativePath(folder), *group);
    if (error != 0)
        ServiceLog::instance().write("Cannot give the store's objects in " + folder +
                                     " to the administrators group: error " + numberText(error));
    narrowFolder(folder, *group);
}

bool LocalStoreFiles::removeFile(const QString& path)
{
    if (::unlink(nativePath(path).c_str()) == 0)
        return true;
    platform::setLastErrorFromErrno();
    return false;
}

std::unique_ptr<ISource> LocalStoreFiles::openRead(const QString& path)
{
    platform::UniqueFd file = platform::openForReadNoFollow(nativePath(path));
    if (!file.valid())
        throw MorluxException("Cannot open file:" + path, platform::lastError());
    // The source owns the descriptor, so it goes on reading the same file even if the name is
    // replaced or removed meanwhile.
    return std::make_unique<DescriptorSource>(std::move(file));
}

std::unique_ptr<IStoreFileWriter> LocalStoreFiles::createNew(const QString& path)
{
    // O_EXCL makes an existing name fail instead of being overwritten, and O_RDWR is needed
    // because readBackMd5Hex reads through this same descriptor.
    platform::UniqueFd file(
        ::open(nativePath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file.valid())
        throw MorluxException("Cannot create file:" + path, platform::setLastErrorFromErrno());
    narrow(file.get(), kFileMode);
    return std::make_unique<DescriptorWriter>(std::move(file), path);
}

bool LocalStoreFiles::replace(const QString& from, const QString& to)
{
    // A crash can undo the rename until the folder is flushed, hence the second step. False may
    // therefore mean that the file already has its new name and only the flush failed.
    return platform::replaceFile(nativePath(from), nativePath(to)) &&
           platform::syncFolder(nativePath(QFileInfo(to).absolutePath()));
}

bool LocalStoreFiles::replaceLater(const QString& from, const QString& to)
{
    return platform::replaceFile(nativePath(from), nativePath(to));
}

// Flushing the whole file system also reaches files that completeLater has already closed and
// renames that replaceLater left unflushed.
bool LocalStoreFiles::syncAll(const QString& folder) { return platform::syncFilesystemOf(nativePath(folder)); }

std::optional<std::vector<StoreFolderEntry>> LocalStoreFiles::list(const QString& folder)
{
    const auto listed = platform::folderEntries(nativePath(folder));
    if (!listed)
        return std::nullopt;
    std::vector<StoreFolderEntry> entries;
    entries.reserve(listed->size());
    for (const platform::FolderEntry& entry : *listed)
        entries.push_back(StoreFolderEntry{QString::fromStdString(entry.name), entry.isFolder});
    return entries;
}

// Mounted share -------------------------------------------------------------------

bool MountedShareFiles::mounted() const
{
    return QDir::isAbsolutePath(rootPath_) && platform::isOwnMountPoint(nativePath(rootPath_));
}

int MountedShareFiles::connect(const QString&, const QString&)
{
    return mounted() ? 0 : platform::ErrorBadNetPath;
}

void MountedShareFiles::runAs(std::shared_ptr<TarvikLocalUser> account)
{
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

std::shared_ptr<TarvikLocalUser> MountedShareFiles::account() const
{
    std::lock_guard lock(mutex_);
    // Root without the store's account would write the share as itself.
    if (!account_ && platform::processIsRoot())
        throw MorluxException("No account to reach the mounted share as", -1);
    // The caller gets its own reference, so runAs can put in another account while an operation
    // still runs under this one. Null comes back only in a process that is not root, and
    // Impersonation then switches nothing.
    return account_;
}

std::optional<StoreFileStatus> MountedShareFiles::status(const QString& path)
{
    // The object needs a name: an unnamed temporary would switch the thread back before the next
    // line ran.
    Impersonation as(account());
    return LocalStoreFiles::status(path);
}

int MountedShareFiles::makeFolders(const QString& folder)
{
    if (!mounted())
        return platform::ErrorBadNetPath;
    Impersonation as(account());
    return LocalStoreFiles::makeFolders(folder);
}

int MountedShareFiles::makeFoldersBelow(const QString& base, const QString& folder)
{
    // The empty mount point can remain on the local disk after the share is gone, so finding the
    // base there proves nothing about the share.
    if (!mounted())
        return platform::ErrorBadNetPath;
    Impersonation as(account());
    return LocalStoreFiles::makeFoldersBelow(base, folder);
}

bool MountedShareFiles::removeFolder(const QString& folder)
{
    Impersonation as(account());
    return LocalStoreFiles::removeFolder(folder);
}

void MountedShareFiles::secureFolder(const QString& folder)
{
    Impersonation as(account());
    LocalStoreFiles::secureFolder(folder);
}

bool MountedShareFiles::removeFile(const QString& path)
{
    Impersonation as(account());
    return LocalStoreFiles::removeFile(path);
}

std::unique_ptr<ISource> MountedShareFiles::openRead(const QString& path)
{
    // The switch ends when this returns; the source's later reads use the open descriptor under
    // the thread's own identity. The writer from createNew works the same way.
    Impersonation as(account());
    return LocalStoreFiles::openRead(path);
}

std::unique_ptr<IStoreFileWriter> MountedShareFiles::createNew(const QString& path)
{
    if (!mounted())
        throw MorluxException("Cannot create file:" + path + " (the share is not mounted)", platform::ErrorBadNetPath);
    Impersonation as(account());
    return LocalStoreFiles::createNew(path);
}

bool MountedShareFiles::replace(const QString& from, const QString& to)
{
    Impersonation as(account());
    return LocalStoreFiles::replace(from, to);
}

std::optional<std::vector<StoreFolderEntry>> MountedShareFiles::list(const QString& folder)
{
    Impersonation as(account());
    return LocalStoreFiles::list(folder);
}
