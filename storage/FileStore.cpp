#include "storage/FileStore.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/streams/DescriptorSink.h"
#include "foundation/streams/FileSink.h"
#include "foundation/streams/FileSource.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "platform/DurableFile.h"
#include "platform/SystemError.h"
#include "platform/UnixGroups.h"
#include "platform/UniqueFd.h"
#include "storage/StoreLayout.h"
#include "storage/StoreListener.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Objects and store-information copies are for root and the administrators
// group only: whoever reads them holds every backed-up file's bytes.
constexpr mode_t kFileMode = 0640;
constexpr mode_t kFolderMode = 0750;
// A store-information copy is a few hundred bytes; anything larger is not one.
constexpr int64_t kStoreInfoCap = 64 * 1024;

void log(const QString& message) { ServiceLog::instance().write(message); }

gid_t storeGroup()
{
    const std::optional<gid_t> group = platform::groupIdOf(readAdministratorsGroup().toStdString());
    return group ? *group : gid_t(-1);
}

// Root and the administrators group; a filesystem that keeps no owners (a
// share) keeps what it has.
void narrow(int fd, mode_t mode)
{
    const gid_t group = storeGroup();
    if (group != gid_t(-1) && ::fchown(fd, uid_t(-1), group) != 0)
        return;
    ::fchmod(fd, mode);
}

void narrowFolder(const QString& folder)
{
    const platform::UniqueFd fd(::open(nativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid())
        narrow(fd.get(), kFolderMode);
}

// 0 when the folder exists or was made with its parents, else the error
// number. Folders made here are narrowed to the store's mode and group.
int makeFolder(const QString& folder)
{
    const QString clean = QDir::cleanPath(folder);
    if (QFileInfo(clean).isDir())
        return 0;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean) {
        const int error = makeFolder(parent);
        if (error != 0)
            return error;
    }
    if (::mkdir(nativePath(clean).c_str(), kFolderMode) != 0 && errno != EEXIST)
        return platform::errorFromErrno(errno);
    narrowFolder(clean);
    return 0;
}

QString parentOf(const QString& path) { return QFileInfo(path).absolutePath(); }

// A file being written under its temporary name through the descriptor that
// made it; removed unless committed.
class TemporaryFile {
public:
    explicit TemporaryFile(const QString& finalPath) : path_(temporaryPathFor(finalPath)), final_(finalPath)
    {
        fd_.reset(::open(nativePath(path_).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (!fd_.valid()) {
            const int error = platform::setLastErrorFromErrno();
            path_.clear();
            throw MorluxException("Cannot create file:" + final_, error);
        }
        narrow(fd_.get(), kFileMode);
    }
    ~TemporaryFile()
    {
        if (!path_.isEmpty())
            QFile::remove(path_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_.get(); }

    // The hex MD5 of what the file holds now, read back through the descriptor.
    QString md5Hex() const
    {
        MD5Sink hash;
        char buffer[32768];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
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

    int64_t size() const
    {
        struct stat st {};
        return ::fstat(fd_.get(), &st) == 0 ? int64_t(st.st_size) : -1;
    }

    // Flushes the file, renames it to its final name and flushes the folder.
    void commit()
    {
        if (::fsync(fd_.get()) != 0)
            throw MorluxException("Cannot flush file:" + path_, platform::setLastErrorFromErrno());
        if (!platform::replaceFile(nativePath(path_), nativePath(final_)))
            throw MorluxException("Cannot rename file:" + path_, platform::lastError());
        path_.clear();
        fd_.reset();
        if (!platform::syncFolder(nativePath(parentOf(final_))))
            throw MorluxException("Cannot flush folder:" + parentOf(final_), platform::lastError());
    }

private:
    QString path_;
    QString final_;
    platform::UniqueFd fd_;
};

// The hex MD5 of a file's bytes as they read back now (a link is not read).
QString md5HexOfFile(const QString& path)
{
    FileSource source(path, nullptr, FileSource::NoFollow);
    MD5Sink hash;
    source.pumpTo(hash);
    return hash.md5Hex();
}

}  // namespace

bool ensureParentDir(const QString& path) { return makeFolder(parentOf(path)) == 0; }

FileStore::FileStore(const QString& rootPath, const QString& storeDirName)
    : rootPath_(rootPath), storeDirName_(storeDirName), dataDir_(dataRoot(rootPath) + storeDirName)
{
}

void FileStore::setStoreId(const QString& storeId)
{
    storeDirName_ = storeFolderName(storeId);
    dataDir_ = dataRoot(rootPath_) + storeDirName_;
}

QString FileStore::objectPath(const QString& dataDir, const QString& name)
{
    if (!isObjectName(name)) {
        log("Invalid object name:" + name.left(64));
        throw MorluxException("Invalid object name", platform::ErrorInvalidParameter);
    }
    const QString folder = objectFolder(dataDir, name);
    if (!QFileInfo(folder).isDir()) {
        const int error = makeFolder(folder);
        if (error != 0)
            throw MorluxException("Failed to create path:" + folder, error);
    }
    return folder + '/' + name;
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
    return objectPath(dataDir_, name);
}

// Objects ----------------------------------------------------------------------

bool FileStore::init()
{
    try {
        requireStoreFolder();
        makeFolder(dataDir_);
        // Stores made before kept their folders open to every user.
        narrowFolder(dataRoot(rootPath_));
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

bool FileStore::writeTest()
{
    bool ok = false;
    try {
        makeFolder(dataDir_);
        const QString path = dataDir_ + '/' + kWriteTestFileName;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            ok = file.write("testtest", 8) == 8 && file.flush();
        file.close();
        QFile::remove(path);
        // A fresh store folder goes again; the first object makes it anew.
        QDir().rmdir(dataDir_);
    } catch (...) {
        ok = false;
    }
    return ok;
}

bool FileStore::storeData(ISource* source, const QString& objectName, const QString& md5Base64)
{
    if (!source)
        return false;
    try {
        const QString path = pathOf(objectName);
        if (QFileInfo::exists(path)) {
            // Only whole, checked files ever get an object's name, but a
            // damaged disk or an older writer may have left something else.
            if (md5HexOfFile(path) == objectName)
                return true;
            log("FileStore.storeData, replacing a damaged object:" + path);
        }
        TemporaryFile temporary(path);
        QString writtenHex;
        QString writtenBase64;
        {
            HashSinkSink chain(std::make_unique<DescriptorSink>(temporary.fd()));
            source->pumpTo(chain);
            writtenHex = chain.md5Hex();
            writtenBase64 = chain.md5Base64();
        }
        if (writtenBase64 != md5Base64 || writtenHex != objectName || temporary.md5Hex() != objectName) {
            log("FileStore.storeData error, MD5 mismatch.");
            source->close();
            return false;
        }
        temporary.commit();
        return true;
    } catch (const MorluxException& e) {
        log("FileStore.storeData exception, err=" + numberText(e.code));
    } catch (...) {
        log("FileStore.storeData exception, err=" + numberText(-1));
    }
    source->close();
    return false;
}

bool FileStore::restoreData(const QString& objectName, ISink* sink)
{
    try {
        FileSource source(pathOf(objectName), nullptr, FileSource::NoFollow);
        source.pumpTo(*sink);
        return true;
    } catch (...) {
        qDebug() << "Exception in FileStore::restoreFile";
        return false;
    }
}

bool FileStore::restoreVerified(const QString& objectName, HashSinkSink* sink)
{
    restoreData(objectName, sink);
    const bool ok = sink->finish() && sink->md5Hex() == objectName;
    if (!ok)
        log("FileStore::restoreFile FAILED, MD 5 mismatch");
    sink->close();
    return ok;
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
        if (!QFileInfo::exists(path))
            return true;
        return QFile::remove(path);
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
    walk(dataDir_, listener);
    return true;
}

void FileStore::walk(const QString& folder, OrphanListener* listener)
{
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-kStaleTemporarySeconds);
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (listener->stop())
            return;
        if (entry.isDir() && !entry.isSymLink()) {
            walk(entry.filePath(), listener);
            continue;
        }
        const QString name = entry.fileName();
        if (isTemporaryName(name)) {
            if (entry.lastModified().toUTC() < staleBefore)
                QFile::remove(entry.filePath());
            continue;
        }
        if (listener->isOrphan(name.toLatin1()))
            QFile::remove(entry.filePath());
    }
}

// Store information ---------------------------------------------------------------

QString FileStore::storeInfoFile(const QString& accountKey, int copy)
{
    requireRoot();
    const QString folder = dataRoot(rootPath_) + '.' + storeInfoLocation(accountKey);
    if (!QFileInfo(folder).isDir()) {
        const int error = makeFolder(folder);
        if (error != 0)
            log("Failed to create path:" + folder + ' ' + numberText(error));
    }
    return folder + '/' + storeInfoCopyName(copy);
}

std::optional<QByteArray> FileStore::readStoreInfoCopy(const QString& accountKey, int copy)
{
    const QString path = storeInfoFile(accountKey, copy);
    if (!QFileInfo::exists(path))
        return std::nullopt;
    try {
        FileSource source(path, nullptr, FileSource::NoFollow);
        if (source.size() > kStoreInfoCap) {
            log("Store information copy too large:" + path);
            return QByteArray();
        }
        TextSink text;
        source.pumpTo(text);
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
        TemporaryFile temporary(path);
        {
            DescriptorSink sink(temporary.fd());
            if (sink.write(bytes.constData(), bytes.size()) != bytes.size())
                throw MorluxException("Short write", -1);
        }
        if (temporary.size() != bytes.size())
            throw MorluxException("Short write", -1);
        temporary.commit();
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
            if (QFileInfo::exists(path) && !QFile::remove(path))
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
    return QFileInfo(dataRoot(rootPath_) + '.' + storeInfoLocation(accountKey)).isDir() ? 1 : 2;
}
