#include "storage/LocalStoreFiles.h"

#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "platform/DescriptorIo.h"
#include "platform/DurableFile.h"
#include "platform/FileStatus.h"
#include "platform/MountTable.h"
#include "platform/StreamFile.h"
#include "platform/SystemError.h"
#include "storage/LocalUsers.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace {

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

// Writes a new file through the descriptor it was created with.
class DescriptorWriter : public IStoreFileWriter {
public:
    explicit DescriptorWriter(platform::UniqueFd file) : file_(std::move(file)) {}

    bool open() override { return file_.valid(); }
    void close() override { file_.reset(); }
    int64_t write(const char* data, int64_t length) override
    {
        if (!file_.valid() || !platform::writeAll(file_.get(), data, static_cast<size_t>(length)))
            throw MorluxException("Store file write error", platform::setLastErrorFromErrno());
        total_ += length;
        return length;
    }
    bool complete() override
    {
        const bool ok = file_.valid() && platform::syncDescriptor(file_.get());
        if (!ok)
            platform::setLastErrorFromErrno();
        file_.reset();
        return ok;
    }

private:
    platform::UniqueFd file_;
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
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target(nativePath(folder));
    if (fs::is_directory(target, error))
        return 0;
    // Each missing level is made with the store's folder permissions.
    fs::path level;
    for (const fs::path& part : target) {
        level /= part;
        if (fs::is_directory(level, error))
            continue;
        if (fs::create_directory(level, error))
            fs::permissions(level, static_cast<fs::perms>(kFolderMode), error);
        if (error) {
            std::error_code again;
            if (!fs::is_directory(level, again))
                return platform::errorFromErrno(error.value());
            error.clear();
        }
    }
    return 0;
}

bool LocalStoreFiles::removeFolder(const QString& folder) { return QDir().rmdir(folder); }

bool LocalStoreFiles::removeFile(const QString& path)
{
    std::error_code error;
    if (std::filesystem::remove(nativePath(path), error))
        return true;
    platform::setLastError(error ? platform::errorFromErrno(error.value()) : platform::ErrorFileNotFound);
    return false;
}

std::unique_ptr<ISource> LocalStoreFiles::openRead(const QString& path)
{
    platform::UniqueFd file = platform::openForRead(nativePath(path));
    if (!file.valid())
        throw MorluxException("Cannot open file:" + path, platform::lastError());
    return std::make_unique<DescriptorSource>(std::move(file));
}

std::unique_ptr<IStoreFileWriter> LocalStoreFiles::createNew(const QString& path)
{
    if (!platform::createNewFile(nativePath(path), kFileMode))
        throw MorluxException("Cannot create file:" + path, platform::lastError());
    platform::UniqueFd file = platform::openForWriteTruncate(nativePath(path));
    if (!file.valid()) {
        const int error = platform::lastError();
        removeFile(path);
        throw MorluxException("Cannot create file:" + path, error);
    }
    return std::make_unique<DescriptorWriter>(std::move(file));
}

bool LocalStoreFiles::replace(const QString& from, const QString& to)
{
    return platform::replaceFile(nativePath(from), nativePath(to)) &&
           platform::syncFolder(nativePath(QFileInfo(to).absolutePath()));
}

std::optional<std::vector<StoreFolderEntry>> LocalStoreFiles::list(const QString& folder)
{
    QDir dir(folder);
    if (!dir.exists()) {
        platform::setLastError(platform::ErrorPathNotFound);
        return std::nullopt;
    }
    std::vector<StoreFolderEntry> entries;
    const QFileInfoList infos =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo& info : infos)
        entries.push_back(StoreFolderEntry{info.fileName(), info.isDir() && !info.isSymLink()});
    return entries;
}

// Mounted share -------------------------------------------------------------------

int MountedShareFiles::connect(const QString&, const QString&)
{
    if (!QDir::isAbsolutePath(rootPath_) || !platform::isOwnMountPoint(nativePath(rootPath_)))
        return platform::ErrorBadNetPath;
    return 0;
}

void MountedShareFiles::runAs(std::shared_ptr<TarvikLocalUser> account)
{
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

std::shared_ptr<TarvikLocalUser> MountedShareFiles::account() const
{
    std::lock_guard lock(mutex_);
    return account_;
}

std::optional<StoreFileStatus> MountedShareFiles::status(const QString& path)
{
    Impersonation as(account());
    return LocalStoreFiles::status(path);
}

int MountedShareFiles::makeFolders(const QString& folder)
{
    Impersonation as(account());
    return LocalStoreFiles::makeFolders(folder);
}

bool MountedShareFiles::removeFolder(const QString& folder)
{
    Impersonation as(account());
    return LocalStoreFiles::removeFolder(folder);
}

bool MountedShareFiles::removeFile(const QString& path)
{
    Impersonation as(account());
    return LocalStoreFiles::removeFile(path);
}

std::unique_ptr<ISource> MountedShareFiles::openRead(const QString& path)
{
    Impersonation as(account());
    return LocalStoreFiles::openRead(path);
}

std::unique_ptr<IStoreFileWriter> MountedShareFiles::createNew(const QString& path)
{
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
