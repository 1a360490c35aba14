/*
 * Implements the store's file operations over SMB by turning a store path into a name below the
 * share and running it on a session borrowed from a pool. lease() hands out a session wrapped in a
 * Lease, whose destructor returns it through giveBack(); an open reader or writer carries its
 * Lease along with the file. connect() has to succeed before lease() does: it replaces the
 * account, raises generation_ and empties the pool, so sessions lent out earlier are discarded on
 * return. mutex_ covers pool, account and generation, but is not held during file operations.
 */
#include "storage/SmbStoreFiles.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/streams/HashSinks.h"
#include "platform/SmbClient.h"
#include "platform/SystemError.h"
#include "storage/StoreFault.h"
#include "storage/StoreLayout.h"

#include <cerrno>
#include <fcntl.h>

// Scoped loan of one session. It holds a plain pointer to its owner, so the SmbStoreFiles object
// must outlive its leases, including those inside open readers and writers.
class SmbStoreFiles::Lease {
public:
    Lease(SmbStoreFiles* owner, std::unique_ptr<platform::SmbSession> session, uint64_t generation)
        : owner_(owner), session_(std::move(session)), generation_(generation)
    {
    }
    // Moving empties the source's session_, so just the last holder gives the session back.
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease()
    {
        if (session_)
            owner_->giveBack(std::move(session_), generation_);
    }
    platform::SmbSession* operator->() const { return session_.get(); }

private:
    SmbStoreFiles* owner_;
    std::unique_ptr<platform::SmbSession> session_;
    uint64_t generation_;
};

namespace {

// Limits idle sessions, not borrowed ones: if ten leases come back to an empty pool, eight
// sessions are kept and two are dropped.
constexpr size_t kKeptSessions = 8;

// Reads a file on the share; the session stays borrowed until the end.
class SmbSource : public ISource {
public:
    SmbSource(SmbStoreFiles::Lease lease, platform::SmbFile file, int64_t size)
        : lease_(std::move(lease)), file_(std::move(file)), size_(size)
    {
    }
    int64_t read(char* buffer, int64_t length) override
    {
        if (!file_.valid())
            throw MorluxException("Store file is closed", platform::ErrorInvalidParameter);
        const int64_t n = file_.read(buffer, static_cast<size_t>(length));
        if (n < 0)
            throw MorluxException("Store file read error", platform::lastError());
        return n;
    }
    int64_t size() override { return size_; }
    bool open() override { return file_.valid(); }
    void close() override { file_.close(); }

private:
    // Members are destroyed in reverse order, so file_ goes before lease_ returns the session;
    // swapping them would let another thread borrow the session while this file still uses it.
    SmbStoreFiles::Lease lease_;
    platform::SmbFile file_;
    int64_t size_;
};

// Writes a newly created file and can hash it afterwards over the same session. The member order
// matters as in SmbSource.
class SmbWriter : public IStoreFileWriter {
public:
    SmbWriter(SmbStoreFiles::Lease lease, platform::SmbFile file, std::string name)
        : lease_(std::move(lease)), file_(std::move(file)), name_(std::move(name))
    {
    }

    bool open() override { return file_.valid(); }
    void close() override { file_.close(); }
    int64_t write(const char* data, int64_t length) override
    {
        if (!file_.valid() || !file_.writeAll(data, static_cast<size_t>(length)))
            throw MorluxException("Store file write error", platform::lastError());
        total_ += length;
        return length;
    }
    // What the server gives back for the file now, through a handle of its own.
    QString readBackMd5Hex() override
    {
        platform::SmbFile reader = lease_->open(name_, O_RDONLY);
        if (!reader.valid())
            throw MorluxException("Cannot read back file", platform::lastError());
        MD5Sink hash;
        char buffer[65536];
        for (;;) {
            const int64_t n = reader.read(buffer, sizeof buffer);
            if (n < 0)
                throw MorluxException("Cannot read back file", platform::lastError());
            if (n == 0)
                break;
            hash.write(buffer, n);
        }
        return hash.md5Hex();
    }
    // The server has the data once it accepted the close.
    bool complete() override { return file_.valid() && file_.close(); }

private:
    SmbStoreFiles::Lease lease_;
    platform::SmbFile file_;
    std::string name_;
};

}  // namespace

SmbStoreFiles::SmbStoreFiles(const QString& rootPath) : rootPath_(rootPath)
{
    const QString root = dataRoot(rootPath);
    // Cutting the 13 characters of ".tarvik.data/" turns "X/.tarvik.data/" into "X/"; the slash
    // stays, and relative() relies on it.
    rootPrefix_ = root.left(root.size() - int(qstrlen(".tarvik.data/")));
    std::string error;
    if (const auto location = platform::parseSmbLocation(rootPath.toStdString(), &error)) {
        // Sessions work from the share's top, so the root folder itself can
        // be made like any other.
        location_ = std::make_unique<platform::SmbLocation>(*location);
        rootFolder_ = location_->folder;
        location_->folder.clear();
    } else
        locationError_ = QString::fromStdString(error);
}

SmbStoreFiles::~SmbStoreFiles()
{
    std::fill(password_.begin(), password_.end(), '\0');
}

int SmbStoreFiles::connect(const QString& user, const QString& password)
{
    if (!location_) {
        ServiceLog::instance().write("NAS share refused: " + locationError_);
        StoreFault::note("NAS share refused: " + locationError_);
        return platform::ErrorBadNetPath;
    }
    // Logs on before taking the lock, so a slow server does not hold up threads borrowing
    // sessions.
    auto session = std::make_unique<platform::SmbSession>(*location_,
                                                          platform::SmbCredentials{user.toStdString(), password.toStdString(), {}});
    const bool ok = session->connect();
    // Saved at once, because later calls may overwrite the last error.
    const int error = platform::lastError();
    std::lock_guard lock(mutex_);
    // Sessions of earlier connections are not used again.
    ++generation_;
    idle_.clear();
    // The account is stored even when the logon failed; connected_ is then false and lease()
    // throws until a connect succeeds.
    user_ = user.toStdString();
    std::fill(password_.begin(), password_.end(), '\0');
    password_ = password.toStdString();
    connected_ = ok;
    if (!ok)
        return error == platform::ErrorAccessDenied ? platform::ErrorLogonFailure : error;
    idle_.push_back(std::move(session));
    return 0;
}

int SmbStoreFiles::check(const QString& user, const QString& password)
{
    bool current = false;
    {
        // The lock must end before lease() below, which takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        current = connected_ && user_ == user.toStdString() && password_ == password.toStdString();
    }
    if (current) {
        try {
            // The lease ends with this block, so a session that failed to connect is back in the
            // pool before connect() empties it.
            Lease session = lease();
            if (session->connect())
                return 0;
        } catch (const MorluxException&) {
            // A failed connect elsewhere dropped the connection meanwhile.
        }
    }
    return connect(user, password);
}

std::string SmbStoreFiles::relative(const QString& path) const
{
    std::string below;
    // The root itself comes without a trailing slash and leaves below empty. With rootPrefix_ "X/"
    // and rootFolder_ "top", "X/a/b" becomes "top/a/b" and "X" becomes "top".
    if (path + '/' != rootPrefix_) {
        if (!path.startsWith(rootPrefix_))
            throw MorluxException("Path outside the share:" + path, platform::ErrorInvalidParameter);
        below = path.mid(rootPrefix_.size()).toStdString();
    }
    if (rootFolder_.empty())
        return below;
    return below.empty() ? rootFolder_ : rootFolder_ + '/' + below;
}

// Takes the last returned session or makes a new one, with no upper limit on loans. The generation
// is read under the same lock as the session is taken, so a connect() in between cannot mismatch
// them.
SmbStoreFiles::Lease SmbStoreFiles::lease()
{
    std::lock_guard lock(mutex_);
    if (!location_ || !connected_)
        throw MorluxException("The share is not connected:" + rootPath_, platform::ErrorBadNetPath);
    if (!idle_.empty()) {
        auto session = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(session), generation_);
    }
    return Lease(this,
                 std::make_unique<platform::SmbSession>(*location_, platform::SmbCredentials{user_, password_, {}}),
                 generation_);
}

void SmbStoreFiles::giveBack(std::unique_ptr<platform::SmbSession> session, uint64_t generation)
{
    std::unique_lock lock(mutex_);
    if (generation == generation_ && idle_.size() < kKeptSessions) {
        idle_.push_back(std::move(session));
        return;
    }
    // Ending a session may talk to the server, so it happens outside the lock.
    lock.unlock();
    session.reset();
}

std::optional<StoreFileStatus> SmbStoreFiles::status(const QString& path)
{
    Lease session = lease();
    const auto status = session->stat(relative(path));
    if (!status)
        return std::nullopt;
    return StoreFileStatus{S_ISDIR(status->st_mode), static_cast<int64_t>(status->st_size),
                           static_cast<int64_t>(status->st_mtime)};
}

int SmbStoreFiles::makeFolders(const QString& folder)
{
    Lease session = lease();
    const std::string target = relative(folder);
    if (const auto status = session->stat(target); status && S_ISDIR(status->st_mode))
        return 0;
    std::string level;
    size_t start = 0;
    // Makes the levels from the top down: "top/a/b" gives "top", "top/a" and "top/a/b". Empty
    // levels from doubled slashes are skipped, and EEXIST is accepted because a level may have
    // been there or been made by someone else meanwhile.
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        if (end > start) {
            level = target.substr(0, end);
            if (!session->makeFolder(level, 0750) && errno != EEXIST)
                return platform::lastError();
        }
        start = end + 1;
    }
    // EEXIST also arises for a plain file in the way, so a final look has to prove that the target
    // is a folder.
    const auto status = session->stat(target);
    return status && S_ISDIR(status->st_mode) ? 0 : platform::ErrorPathNotFound;
}

bool SmbStoreFiles::removeFolder(const QString& folder)
{
    Lease session = lease();
    return session->removeFolder(relative(folder));
}

bool SmbStoreFiles::removeFile(const QString& path)
{
    Lease session = lease();
    return session->removeFile(relative(path));
}

std::unique_ptr<ISource> SmbStoreFiles::openRead(const QString& path)
{
    Lease session = lease();
    const std::string name = relative(path);
    platform::SmbFile file = session->open(name, O_RDONLY);
    if (!file.valid())
        throw MorluxException("Cannot open file:" + path, platform::lastError());
    // Asked before session is moved into the reader. A failed stat does not fail the opening;
    // size() then reports 0.
    const auto status = session->stat(name);
    return std::make_unique<SmbSource>(std::move(session), std::move(file), status ? status->st_size : 0);
}

std::unique_ptr<IStoreFileWriter> SmbStoreFiles::createNew(const QString& path)
{
    Lease session = lease();
    std::string name = relative(path);
    // O_EXCL makes an existing name an error, so a file already stored is not truncated or written
    // over.
    platform::SmbFile file = session->open(name, O_WRONLY | O_CREAT | O_EXCL, 0640);
    if (!file.valid())
        throw MorluxException("Cannot create file:" + path, platform::lastError());
    return std::make_unique<SmbWriter>(std::move(session), std::move(file), std::move(name));
}

bool SmbStoreFiles::replace(const QString& from, const QString& to)
{
    Lease session = lease();
    return session->rename(relative(from), relative(to));
}

std::optional<std::vector<StoreFolderEntry>> SmbStoreFiles::list(const QString& folder)
{
    Lease session = lease();
    const auto entries = session->list(relative(folder));
    // No value means the listing failed; an empty folder gives an empty vector.
    if (!entries)
        return std::nullopt;
    std::vector<StoreFolderEntry> result;
    for (const platform::SmbEntry& entry : *entries)
        result.push_back(StoreFolderEntry{QString::fromStdString(entry.name), entry.isFolder});
    return result;
}
