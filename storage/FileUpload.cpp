#include "storage/FileUpload.h"

#include "foundation/PathHelpers.h"
#include "foundation/WaitTick.h"
#include "platform/FileStatus.h"
#include "platform/FrozenFiles.h"
#include "storage/IStore.h"
#include "storage/StoreFault.h"

namespace {

// Where stored bytes beyond memory may go: the store's keep folder, while its
// filesystem has room for them twice over (deflate's worst case plus the
// padding), so keeping never fills the disk that the catalog or the store
// writes next.
QString spillFolderFor(IStore& store, int64_t fileSize, int64_t memoryLimit)
{
    const int64_t worstCase = fileSize + fileSize / 1000 + 64;
    if (worstCase <= memoryLimit)
        return QString();
    const QString folder = store.keepFolder();
    if (folder.isEmpty())
        return folder;
    const std::optional<int64_t> room = platform::availableBytes(nativePath(folder));
    return room && *room / 2 >= worstCase ? folder : QString();
}

}  // namespace

FileUpload::FileUpload(IStore& store, int openedFd, int64_t memoryLimit)
    : store_(store),
      fd_(openedFd),
      start_(platform::timeNow()),
      stamp_(platform::stampOf(openedFd)),
      kept_(spillFolderFor(store, stamp_ ? int64_t(stamp_->size) : 0, memoryLimit), memoryLimit)
{
}

ObjectDigest FileUpload::digest() { return digestEncrypted(fd_, *store_.cipher(), static_cast<ISink*>(&kept_)); }

bool FileUpload::unchangedSinceStart() const
{
    return stamp_ && platform::settledBefore(*stamp_, start_) && platform::stampOf(fd_) == stamp_;
}

bool FileUpload::store(const QString& md5Hex, const QString& md5Base64, int64_t storedSize, WaitTick* tick)
{
    StoreFault::clear();
    const bool stored = storeOnce(md5Hex, md5Base64, storedSize, tick);
    storeFault_ = stored ? std::nullopt : StoreFault::last();
    refusal_ = stored ? std::nullopt : StoreFault::refusal();
    return stored;
}

bool FileUpload::storeOnce(const QString& md5Hex, const QString& md5Base64, int64_t storedSize, WaitTick* tick)
{
    if (!kept_.holdsAll() || kept_.size() != storedSize || !unchangedSinceStart())
        return store_.storeOpenedFile(fd_, md5Hex, md5Base64, storedSize, tick);
    if (!store_.storeKept(kept_, md5Hex, md5Base64))
        return false;
    if (tick)
        tick->tick(int64_t(stamp_->size));
    return true;
}
