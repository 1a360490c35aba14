#pragma once

#include "storage/IStoreFiles.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class SmbSession;
struct SmbLocation;
}  // namespace platform

// Store files on an SMB share, reached with the store's own account through
// the SMB client (no mount, nothing other local users can see). The root
// folder is "smb://server[:port]/share/folder" or "\\server\share\folder".
//
// A session serves one thread at a time, so the files keep a pool: each call
// borrows a session (an open file keeps its session until it closes) and
// gives it back. connect makes a new session that logs on and drops every
// older one, so after a server restart no call reuses a dead connection.
class SmbStoreFiles : public IStoreFiles {
public:
    explicit SmbStoreFiles(const QString& rootPath);
    ~SmbStoreFiles() override;

    // 0; ErrorLogonFailure for a refused user name or password;
    // ErrorBadNetPath for a root that is no share location; otherwise the
    // error of reaching the server.
    int connect(const QString& user, const QString& password) override;
    // A session of the current connection that still reaches the share
    // answers 0 at once; otherwise, connect (also after a connect failed).
    int check(const QString& user, const QString& password) override;

    std::optional<StoreFileStatus> status(const QString& path) override;
    int makeFolders(const QString& folder) override;
    bool removeFolder(const QString& folder) override;
    bool removeFile(const QString& path) override;
    std::unique_ptr<ISource> openRead(const QString& path) override;
    std::unique_ptr<IStoreFileWriter> createNew(const QString& path) override;
    bool replace(const QString& from, const QString& to) override;
    std::optional<std::vector<StoreFolderEntry>> list(const QString& folder) override;

    class Lease;

private:
    // The path below the share folder; throws for a path outside the root.
    std::string relative(const QString& path) const;
    Lease lease();
    void giveBack(std::unique_ptr<platform::SmbSession> session, uint64_t generation);

    QString rootPath_;
    QString rootPrefix_;  // what every store path starts with
    std::unique_ptr<platform::SmbLocation> location_;
    QString locationError_;
    std::string rootFolder_;  // the root below the share
    std::mutex mutex_;  // guards the fields below
    std::string user_;
    std::string password_;
    uint64_t generation_ = 0;
    bool connected_ = false;
    std::vector<std::unique_ptr<platform::SmbSession>> idle_;
};
