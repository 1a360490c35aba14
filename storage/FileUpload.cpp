#include "storage/FileUpload.h"

#include "foundation/PathHelpers.h"
#include "foundation/WaitTick.h"
#include "platform/FileStatus.h"
#include "storage/IStore.h"

#include <sys/stat.h>

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Where stored bytes beyond memory may go: the store's keep folder, while its
// filesystem has room for them twice over (deflate's worst case plus the
// padding), so keeping never fills the disk that the catalog or the store
// writes next.
QString spillFolderFor(IStore& store, const struct stat& opened, int64_t memoryLimit)
{
    const int64_t worstCase = opened.st_size + opened.st_size / 1000 + 64;
    if (worstCase <= memoryLimit)
        return QString();
    const QString folder = store.keepFolder();
    if (folder.isEmpty())
        return folder;
    const std::optional<int64_t> room = platform::availableBytes(nativePath(folder));
    return room && *room / 2 >= worstCase ? folder : QString();
}

}  // namespace

FileUpload::FileUpload(IStore& store, int openedFd, const struct stat& opened, int64_t memoryLimit)
    : store_(store), fd_(openedFd), opened_(opened), kept_(spillFolderFor(store, opened, memoryLimit), memoryLimit)
{
}

ObjectDigest FileUpload::digest() { return digestEncrypted(fd_, *store_.cipher(), static_cast<ISink*>(&kept_)); }

bool FileUpload::unchangedSinceOpened() const
{
    struct stat now {};
    return ::fstat(fd_, &now) == 0 && now.st_size == opened_.st_size && sameTime(now.st_mtim, opened_.st_mtim) &&
           sameTime(now.st_ctim, opened_.st_ctim);
}

bool FileUpload::store(const QString& md5Hex, const QString& md5Base64, int64_t storedSize, WaitTick* tick)
{
    if (!kept_.holdsAll() || kept_.size() != storedSize || !unchangedSinceOpened())
        return store_.storeOpenedFile(fd_, md5Hex, md5Base64, storedSize, tick);
    if (!store_.storeKept(kept_, md5Hex, md5Base64))
        return false;
    if (tick)
        tick->tick(opened_.st_size);
    return true;
}
