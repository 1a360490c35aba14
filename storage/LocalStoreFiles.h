#pragma once

#include "storage/IStoreFiles.h"

#include <mutex>

// Store files in a local folder tree. Objects and store-information copies
// are for root and the administrators group only (0640, folders 0750, the
// group where the filesystem keeps one): whoever reads them holds every
// backed-up file's bytes. Files get their permissions from the moment they
// are made, are written and read back through the descriptor that made them,
// and a symbolic link in the store is never followed.
class LocalStoreFiles : public IStoreFiles {
public:
    std::optional<StoreFileStatus> status(const QString& path) override;
    int makeFolders(const QString& folder) override;
    // Walks down from the opened base, so a base that goes meanwhile is
    // never made again.
    int makeFoldersBelow(const QString& base, const QString& folder) override;
    bool removeFolder(const QString& folder) override;
    void secureFolder(const QString& folder) override;
    bool removeFile(const QString& path) override;
    std::unique_ptr<ISource> openRead(const QString& path) override;
    std::unique_ptr<IStoreFileWriter> createNew(const QString& path) override;
    bool replace(const QString& from, const QString& to) override;
    // Local folders sync their whole file system at once.
    bool groupsSyncs() const override { return true; }
    bool replaceLater(const QString& from, const QString& to) override;
    bool syncAll(const QString& folder) override;
    std::optional<std::vector<StoreFolderEntry>> list(const QString& folder) override;
    bool isLocalDisk() const override { return true; }

    static constexpr unsigned kFileMode = 0640;
    static constexpr unsigned kFolderMode = 0750;
};

// A share an administrator mounted at the root folder (NFS, CIFS, sshfs...).
// connect refuses a root that is not a mount point of its own, and so does
// every call that makes a folder or a file, so a store never lands on the
// local disk because the share is not mounted (or no longer is). Every
// operation reaches the share as the store's account: the thread's file-system
// identity is switched around each call and switched back after it, also when
// it throws, so a share that squashes root is written as that account while
// the local files of a backup or a restore stay the thread's own. A root
// process given no account throws MorluxException rather than reach the
// share as itself.
class MountedShareFiles : public LocalStoreFiles {
public:
    explicit MountedShareFiles(const QString& rootPath) : rootPath_(rootPath) {}

    int connect(const QString& user, const QString& password) override;
    void runAs(std::shared_ptr<TarvikLocalUser> account) override;

    std::optional<StoreFileStatus> status(const QString& path) override;
    int makeFolders(const QString& folder) override;
    int makeFoldersBelow(const QString& base, const QString& folder) override;
    bool removeFolder(const QString& folder) override;
    void secureFolder(const QString& folder) override;
    bool removeFile(const QString& path) override;
    std::unique_ptr<ISource> openRead(const QString& path) override;
    std::unique_ptr<IStoreFileWriter> createNew(const QString& path) override;
    bool replace(const QString& from, const QString& to) override;
    // A share syncs each file and folder as it goes.
    bool groupsSyncs() const override { return false; }
    std::optional<std::vector<StoreFolderEntry>> list(const QString& folder) override;
    bool isLocalDisk() const override { return false; }

private:
    std::shared_ptr<TarvikLocalUser> account() const;
    bool mounted() const;

    QString rootPath_;
    mutable std::mutex mutex_;  // guards account_
    std::shared_ptr<TarvikLocalUser> account_;
};
