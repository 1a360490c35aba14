#include "storage/FileStore.h"

#include "storage/RestoreFault.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/FileSink.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "platform/SystemError.h"
#include "storage/LocalStoreFiles.h"
#include "storage/StoreFault.h"
#include "storage/StoreLayout.h"
#include "storage/StoreListener.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

namespace {

// A store-information copy is a few hundred bytes; anything larger is not one.
constexpr int64_t kStoreInfoCap = 64 * 1024;

void log(const QString& message) { ServiceLog::instance().write(message); }

// 0 when the local folder exists or was made with its parents, else the error number.
int makeLocalFolder(const QString& folder)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(nativePath(folder)), error);
    if (!error)
        return 0;
    return platform::errorFromErrno(error.value());
}

// A file being written under its temporary name; removed unless committed.
class TemporaryFile {
public:
    TemporaryFile(IStoreFiles& files, const QString& finalPath)
        : files_(files), path_(temporaryPathFor(finalPath)), final_(finalPath)
    {
        try {
            writer_ = files_.createNew(path_);
        } catch (...) {
            path_.clear();
            throw;
        }
    }
    ~TemporaryFile()
    {
        if (path_.isEmpty())
            return;
        writer_.reset();
        try {
            files_.removeFile(path_);
        } catch (...) {
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    QString path() const { return path_; }
    ISink& sink() { return *writer_; }
    QString readBackMd5Hex() { return writer_->readBackMd5Hex(); }

    // Puts the data on the device (or, later, leaves it to syncAll); the
    // file can be read back then.
    void complete(bool later = false)
    {
        if (!(later ? writer_->completeLater() : writer_->complete()))
            throw MorluxException("Cannot flush file:" + path_, platform::lastError());
    }
    // Gives the completed file its final name.
    void publish(bool later = false)
    {
        if (!(later ? files_.replaceLater(path_, final_) : files_.replace(path_, final_)))
            throw MorluxException("Cannot rename file:" + path_, platform::lastError());
        path_.clear();
    }

private:
    IStoreFiles& files_;
    QString path_;
    QString final_;
    std::unique_ptr<IStoreFileWriter> writer_;
};

// Reads a source owned elsewhere and remembers whether a read failed, so a
// failure of the object's source is told from one of the store.
class WatchedSource : public ISource {
public:
    explicit WatchedSource(ISource& source) : source_(source) {}
    int64_t read(char* buffer, int64_t length) override
    {
        try {
            return source_.read(buffer, length);
        } catch (...) {
            failed_ = true;
            throw;
        }
    }
    int64_t size() override { return source_.size(); }
    bool open() override { return source_.open(); }
    void close() override { source_.close(); }
    bool failed() const { return failed_; }

private:
    ISource& source_;
    bool failed_ = false;
};

// A failure of the store itself; one that a pause or stop caused is not.
void noteStoreFault(const QString& reason)
{
    if (!isTransferBlocked())
        StoreFault::note(reason);
}

// Hands writes on to a sink owned elsewhere.
class SinkRef : public ISink {
public:
    explicit SinkRef(ISink& target) : target_(target) {}
    bool open() override { return target_.open(); }
    void close() override {}
    int64_t write(const char* data, int64_t length) override { return target_.write(data, length); }

private:
    ISink& target_;
};

}  // namespace

bool ensureParentDir(const QString& path) { return makeLocalFolder(QFileInfo(path).absolutePath()) == 0; }

FileStore::FileStore(const QString& rootPath, const QString& storeDirName)
    : FileStore(rootPath, storeDirName, std::make_shared<LocalStoreFiles>())
{
}

FileStore::FileStore(const QString& rootPath, const QString& storeDirName, std::shared_ptr<IStoreFiles> files)
    : rootPath_(rootPath), storeDirName_(storeDirName), dataDir_(dataRoot(rootPath) + storeDirName),
      files_(std::move(files))
{
}

void FileStore::setStoreId(const QString& storeId)
{
    storeDirName_ = storeFolderName(storeId);
    dataDir_ = dataRoot(rootPath_) + storeDirName_;
}

QString FileStore::keepFolder()
{
    if (!files_->isLocalDisk() || rootPath_.trimmed().isEmpty())
        return IStore::keepFolder();
    return dataRoot(rootPath_);
}

QString FileStore::objectPath(const QString& dataDir, const QString& name)
{
    LocalStoreFiles local;
    return objectPathIn(local, dataDir, name);
}

QString FileStore::objectPathIn(IStoreFiles& files, const QString& dataDir, const QString& name)
{
    if (!isObjectName(name)) {
        log("Invalid object name:" + name.left(64));
        throw MorluxException("Invalid object name", platform::ErrorInvalidParameter);
    }
    const QString folder = objectFolder(dataDir, name);
    if (!isFolder(files, folder)) {
        const int error = files.makeFolders(folder);
        if (error != 0)
            throw MorluxException("Failed to create path:" + folder, error);
    }
    return folder + '/' + name;
}

bool FileStore::isFolder(IStoreFiles& files, const QString& path)
{
    const auto status = files.status(path);
    return status && status->isFolder;
}

bool FileStore::exists(const QString& path) { return files_->status(path).has_value(); }

QString FileStore::md5HexOf(const QString& path)
{
    const std::unique_ptr<ISource> source = files_->openRead(path);
    MD5Sink hash;
    source->pumpTo(hash);
    return hash.md5Hex();
}

bool FileStore::isIntactObject(const QString& path, const QString& name)
{
    try {
        return md5HexOf(path) == name;
    } catch (...) {
        return false;
    }
}

void FileStore::requireRoot() const
{
    // An empty root would put the store at the top of the local file system.
    if (rootPath_.trimmed().isEmpty())
        throw MorluxException("No store root folder", platform::ErrorPathNotFound);
}

void FileStore::requireStoreFolder() const
{
    requireRoot();
    // Without a store id the store folder would be the data root itself,
    // which holds every other store and the store information.
    if (!isStoreFolderName(storeDirName_))
        throw MorluxException("No store folder", platform::ErrorPathNotFound);
}

QString FileStore::pathOf(const QString& name) const
{
    requireStoreFolder();
    if (ownFolders_ == OwnFolders::Make)
        return objectPathIn(*files_, dataDir_, name);
    if (!isObjectName(name)) {
        log("Invalid object name:" + name.left(64));
        throw MorluxException("Invalid object name", platform::ErrorInvalidParameter);
    }
    const QString folder = objectFolder(dataDir_, name);
    if (!isFolder(*files_, folder)) {
        const int error = makeBelowDataRoot(folder);
        if (error != 0) {
            requireOwnFolders();
            throw MorluxException("Failed to create path:" + folder, error);
        }
    }
    return folder + '/' + name;
}

int FileStore::makeBelowDataRoot(const QString& folder) const
{
    if (ownFolders_ == OwnFolders::Make)
        return files_->makeFolders(folder);
    return files_->makeFoldersBelow(dataRoot(rootPath_), folder);
}

void FileStore::requireOwnFolders() const
{
    if (ownFolders_ == OwnFolders::Make)
        return;
    // A disk not mounted at its folder, or a folder renamed away: writing to
    // a folder made in its place would hide the versions from the real store.
    for (const QString& folder : {rootPath_, dataRoot(rootPath_)}) {
        if (!isFolder(*files_, withoutTrailingSlash(folder)))
            throw MorluxException("The store's folder is missing: " + withoutTrailingSlash(folder) +
                                      " (it is made by the setup, never in its absence)",
                                  platform::ErrorPathNotFound);
    }
}

// Objects ----------------------------------------------------------------------

bool FileStore::init()
{
    try {
        requireStoreFolder();
        requireOwnFolders();
        makeBelowDataRoot(dataDir_);
        // Stores made before kept their folders open to every user.
        files_->secureFolder(dataRoot(rootPath_));
        ready_ = writeTest();
    } catch (const MorluxException& e) {
        log("Exception in NAStor init..." + e.message());
        ready_ = false;
    } catch (...) {
        log("Exception in NAStor init...");
        ready_ = false;
    }
    return ready_;
}

bool FileStore::probeFolders(MissingRoot missingRoot)
{
    StoreFault::clear();
    try {
        requireStoreFolder();
        if (!isFolder(*files_, rootPath_) && missingRoot == MissingRoot::Refuse) {
            StoreFault::note("The folder " + rootPath_ + " does not exist; the store's folder is never made by a test");
            return false;
        }
        // The folders the test makes, outermost first, are removed again.
        QStringList made;
        for (const QString& spelled : {rootPath_, dataRoot(rootPath_)}) {
            const QString folder = withoutTrailingSlash(spelled);
            if (!files_->status(folder))
                made << folder;
        }
        const bool ok = writeTest();
        for (auto it = made.crbegin(); it != made.crend(); ++it)
            files_->removeFolder(*it);
        if (!ok)
            noteStoreFault("No test file could be written in " + rootPath_);
        return ok;
    } catch (const MorluxException& e) {
        log("FileStore::probe: " + e.message());
        noteStoreFault(e.message());
    } catch (...) {
        log("FileStore::probe failed");
    }
    return false;
}

bool FileStore::recheck()
{
    if (!isReady())
        return false;
    try {
        requireStoreFolder();
        requireOwnFolders();
    } catch (const MorluxException& e) {
        log(e.message());
        return false;
    }
    try {
        // Under a temporary name of its own, removed again: another process
        // of ours may check at the same time.
        TemporaryFile probe(*files_, dataRoot(rootPath_) + kWriteTestFileName);
        if (probe.sink().write("testtest", 8) == 8) {
            probe.complete();
            return true;
        }
        log("The store takes no write: " + rootPath_);
    } catch (const MorluxException& e) {
        log("The store takes no write: " + e.message() + " (" + numberText(e.code) + ')');
    } catch (...) {
        log("The store takes no write: " + rootPath_);
    }
    return false;
}

bool FileStore::writeTest()
{
    bool ok = false;
    try {
        makeBelowDataRoot(dataDir_);
        const QString path = dataDir_ + '/' + kWriteTestFileName;
        // What an interrupted test left behind.
        if (exists(path))
            files_->removeFile(path);
        {
            const std::unique_ptr<IStoreFileWriter> writer = files_->createNew(path);
            ok = writer->write("testtest", 8) == 8 && writer->complete();
        }
        files_->removeFile(path);
        // A fresh store folder goes again; the first object makes it anew.
        files_->removeFolder(dataDir_);
    } catch (...) {
        ok = false;
    }
    return ok;
}

bool FileStore::storeData(ISource* source, const QString& objectName, const QString& md5Base64)
{
    if (!source)
        return false;
    StoreFault::clear();
    WatchedSource watched(*source);
    try {
        const QString path = pathOf(objectName);
        if (exists(path)) {
            // Only whole, checked files ever get an object's name, but a
            // damaged disk or an older writer may have left something else.
            if (md5HexOf(path) == objectName)
                return true;
            log("FileStore.storeData, replacing a damaged object:" + path);
        }
        TemporaryFile temporary(*files_, path);
        QString writtenHex;
        QString writtenBase64;
        {
            HashSinkSink chain(std::make_unique<SinkRef>(temporary.sink()));
            watched.pumpTo(chain);
            writtenHex = chain.md5Hex();
            writtenBase64 = chain.md5Base64();
        }
        // What the store holds is read back: a disk or share that lost or
        // changed bytes on the way must not pass as stored.
        const bool sourceMatches = writtenBase64 == md5Base64 && writtenHex == objectName;
        if (!sourceMatches || temporary.readBackMd5Hex() != objectName) {
            log("FileStore.storeData error, MD5 mismatch.");
            if (sourceMatches)
                noteStoreFault(QStringLiteral("the store read back other bytes than were written"));
            source->close();
            return false;
        }
        const bool later = grouped_ && files_->groupsSyncs();
        temporary.complete(later);
        temporary.publish(later);
        // Marked once the name is there, before anyone can learn of the
        // object: a makeDurable that misses the mark started after the rename.
        // Grouping that ended meanwhile may have synced before the mark.
        if (later) {
            unsynced_ = true;
            if (!grouped_ && !makeDurable()) {
                noteStoreFault(QStringLiteral("the store did not put the object on its device"));
                return false;
            }
        }
        return true;
    } catch (const MorluxException& e) {
        log("FileStore.storeData exception, err=" + numberText(e.code));
        if (e.code == platform::errorFromErrno(EFBIG))
            StoreFault::refuse(QStringLiteral("the store's file system takes no file this large"));
        else if (!watched.failed())
            noteStoreFault(e.message() + " (" + numberText(e.code) + ')');
    } catch (...) {
        log("FileStore.storeData exception, err=" + numberText(-1));
        if (!watched.failed())
            noteStoreFault(QStringLiteral("the store failed"));
    }
    source->close();
    return false;
}

void FileStore::setGroupedDurability(bool on)
{
    grouped_ = on;
    if (!on)
        makeDurable();
}

bool FileStore::makeDurable()
{
    if (!unsynced_.exchange(false))
        return true;
    if (files_->syncAll(dataDir_))
        return true;
    unsynced_ = true;
    log("FileStore.makeDurable failed, err=" + numberText(platform::lastError()));
    return false;
}

bool FileStore::restoreData(const QString& objectName, ISink* sink)
{
    try {
        const std::unique_ptr<ISource> source = files_->openRead(pathOf(objectName));
        source->pumpTo(*sink);
        return true;
    } catch (...) {
        qDebug() << "Exception in FileStore::restoreFile";
        return false;
    }
}

bool FileStore::restoreVerified(const QString& objectName, HashSinkSink* sink)
{
    RestoreFault::clear();
    const bool read = restoreData(objectName, sink);
    const bool ok = sink->finish() && sink->md5Hex() == objectName;
    if (!ok) {
        log("FileStore::restoreFile FAILED, MD 5 mismatch");
        RestoreFault::note(read ? RestoreFailure::Mismatch : unreadReason(objectName));
    }
    sink->close();
    return ok;
}

RestoreFailure FileStore::unreadReason(const QString& objectName)
{
    try {
        // Only a data folder that is there can tell that an object is not.
        const std::optional<StoreFileStatus> data = files_->status(dataDir_);
        if (!data || !data->isFolder)
            return RestoreFailure::Unreachable;
        if (!isObjectName(objectName) || !files_->status(objectFolder(dataDir_, objectName) + '/' + objectName))
            return RestoreFailure::Missing;
    } catch (const MorluxException&) {
        return RestoreFailure::Unreachable;
    }
    // It is there and could not be read through.
    return RestoreFailure::Mismatch;
}

bool FileStore::restoreFile(const QString& objectName, const QString& localPath)
{
    if (!isObjectName(objectName)) {
        log("Invalid object name:" + objectName.left(64));
        return false;
    }
    if (!ensureParentDir(localPath))
        return false;
    HashSinkSink chain(std::make_unique<FileSink>(localPath));
    restoreData(objectName, &chain);
    const bool ok = chain.md5Hex() == objectName;
    if (!ok)
        log("FileStore::restoreFile FAILED, MD 5 mismatch");
    chain.close();
    return ok;
}

bool FileStore::deleteFile(const QString& objectName)
{
    try {
        const QString path = pathOf(objectName);
        if (!exists(path))
            return true;
        return files_->removeFile(path);
    } catch (const MorluxException& e) {
        log("FileStore.deleteFile exception:" + numberText(e.code));
    } catch (...) {
    }
    return false;
}

bool FileStore::deleteOrphans(OrphanListener* listener)
{
    if (!listener || rootPath_.trimmed().isEmpty() || !isStoreFolderName(storeDirName_))
        return false;
    try {
        walk(dataDir_, listener);
    } catch (const MorluxException& e) {
        log("FileStore.deleteOrphans exception:" + e.message());
        return false;
    }
    return true;
}

std::vector<bool> FileStore::intactObjects(const std::vector<QString>& paths, const std::vector<QString>& names,
                                           const std::vector<char>& read)
{
    // std::vector<bool> packs bits, which threads may not write side by side.
    std::vector<char> intact(paths.size(), 0);
    std::atomic<size_t> next{0};
    const auto check = [&] {
        for (size_t i = next++; i < paths.size(); i = next++)
            intact[i] = read[i] && isIntactObject(paths[i], names[i]);
    };
    // A disk of this machine reads many small objects faster side by side;
    // a share keeps one request at a time.
    const size_t threads = files_->isLocalDisk() ? kCheckingThreads : 1;
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads && t < paths.size(); ++t)
        helpers.emplace_back(check);
    check();
    for (std::thread& helper : helpers)
        helper.join();
    return std::vector<bool>(intact.begin(), intact.end());
}

bool FileStore::collectObjects(const QString& folder, OrphanListener* listener, std::vector<QString>& paths,
                               std::vector<QString>& names)
{
    const int64_t staleBefore = QDateTime::currentSecsSinceEpoch() - kStaleTemporarySeconds;
    const auto entries = files_->list(folder);
    if (!entries)
        return true;
    for (const StoreFolderEntry& entry : *entries) {
        if (listener->stop())
            return false;
        const QString path = folder + '/' + entry.name;
        if (entry.isFolder) {
            if (!collectObjects(path, listener, paths, names))
                return false;
            continue;
        }
        if (isTemporaryName(entry.name)) {
            const auto status = files_->status(path);
            if (status && status->modifiedSecs < staleBefore)
                files_->removeFile(path);
            continue;
        }
        paths.push_back(path);
        names.push_back(entry.name);
    }
    return true;
}

void FileStore::walk(const QString& folder, OrphanListener* listener)
{
    // Listed first, so the objects can be checked side by side; the listener
    // then hears of each in the order of the walk.
    std::vector<QString> paths;
    std::vector<QString> names;
    if (!collectObjects(folder, listener, paths, names))
        return;
    // Only the objects the listener asks for are read; it hears of those.
    std::vector<char> read(paths.size(), 0);
    bool anyRead = false;
    if (listener->checksObjects()) {
        for (size_t i = 0; i < names.size(); ++i) {
            read[i] = isObjectName(names[i]) && listener->readsObject(names[i].toLatin1());
            anyRead = anyRead || read[i];
        }
    }
    std::vector<bool> intact;
    if (anyRead)
        intact = intactObjects(paths, names, read);
    for (size_t i = 0; i < paths.size(); ++i) {
        if (listener->stop())
            return;
        if (read[i])
            listener->onObjectChecked(names[i].toLatin1(), intact[i]);
        if (listener->isOrphan(names[i].toLatin1()))
            files_->removeFile(paths[i]);
    }
}

// Store information ---------------------------------------------------------------

QString FileStore::storeInfoFolder(const QString& accountKey) const
{
    return dataRoot(rootPath_) + '.' + storeInfoLocation(accountKey);
}

QString FileStore::storeInfoFile(const QString& accountKey, int copy)
{
    requireRoot();
    const QString folder = storeInfoFolder(accountKey);
    if (!isFolder(*files_, folder)) {
        const int error = makeBelowDataRoot(folder);
        if (error != 0)
            log("Failed to create path:" + folder + ' ' + numberText(error));
    }
    return folder + '/' + storeInfoCopyName(copy);
}

std::optional<QByteArray> FileStore::readStoreInfoCopy(const QString& accountKey, int copy)
{
    const QString path = storeInfoFile(accountKey, copy);
    const auto status = files_->status(path);
    if (!status)
        return std::nullopt;
    if (status->size > kStoreInfoCap) {
        log("Store information copy too large:" + path);
        return QByteArray();
    }
    try {
        const std::unique_ptr<ISource> source = files_->openRead(path);
        TextSink text;
        source->pumpTo(text);
        if (text.bytes().size() > kStoreInfoCap)
            return QByteArray();
        return text.bytes();
    } catch (...) {
        return QByteArray();
    }
}

StoreInfo FileStore::readStoreInfo(const QString& accountKey)
{
    std::vector<std::optional<QByteArray>> copies;
    for (int copy = 0; copy < kStoreInfoCopies; ++copy)
        copies.push_back(readStoreInfoCopy(accountKey, copy));
    return chooseStoreInfo(copies);
}

bool FileStore::saveStoreInfo(const QString& accountKey, const StoreInfo& record)
{
    bool any = false;
    for (int copy = 0; copy < kStoreInfoCopies; ++copy)
        any = saveStoreInfoCopy(accountKey, record, copy) || any;
    return any;
}

bool FileStore::saveStoreInfoCopy(const QString& accountKey, const StoreInfo& record, int copy)
{
    QString path;
    try {
        path = storeInfoFile(accountKey, copy);
        const QByteArray bytes = record.toBytes();
        TemporaryFile temporary(*files_, path);
        if (temporary.sink().write(bytes.constData(), bytes.size()) != bytes.size() ||
            temporary.readBackMd5Hex() != md5Hex(bytes))
            throw MorluxException("Short write", -1);
        temporary.complete();
        temporary.publish();
        return true;
    } catch (...) {
        log("Exception in FileStore::saveStoreInfo");
    }
    log("Failed to save info file:" + path);
    return false;
}

bool FileStore::deleteStoreInfo(const QString& accountKey)
{
    try {
        bool ok = true;
        for (int copy = 0; copy < kStoreInfoCopies; ++copy) {
            const QString path = storeInfoFile(accountKey, copy);
            if (exists(path) && !files_->removeFile(path))
                ok = false;
        }
        return ok;
    } catch (...) {
        return false;
    }
}

int32_t FileStore::storeInfoExists(const QString& accountKey)
{
    if (rootPath_.trimmed().isEmpty())
        return 2;
    try {
        return presence(storeInfoFolder(accountKey));
    } catch (...) {
        return 0;
    }
}

int32_t FileStore::presence(const QString& path)
{
    if (const auto status = files_->status(path))
        return status->isFolder ? 1 : 2;
    // status cannot tell a missing path from one that cannot be examined (a
    // share gone away): a listing of the folder above can.
    const QString trimmed = path.endsWith('/') ? path.chopped(1) : path;
    const qsizetype slash = trimmed.lastIndexOf('/');
    const QString root = rootPath_.endsWith('/') ? rootPath_.chopped(1) : rootPath_;
    if (slash <= 0 || trimmed == root || trimmed.size() <= root.size())
        return 0;
    const QString parent = trimmed.left(slash);
    const QString name = trimmed.mid(slash + 1);
    if (const auto entries = files_->list(parent)) {
        for (const StoreFolderEntry& entry : *entries)
            if (entry.name == name)
                return 0;  // listed, yet its status could not be read
        return 2;
    }
    return presence(parent) == 2 ? 2 : 0;
}
