#pragma once

#include "storage/FileStore.h"
#include "storage/LocalUsers.h"

#include <QString>

#include <memory>

// A folder store whose root is a network share, reached with the NAS account
// of the store settings. The share is connected before the folder store
// initialises; after a failed operation the store reconnects and tries again,
// up to three attempts, and every attempt loop stops as soon as transfer is
// blocked; every operation that touches the share goes through that loop.
// Two forms of root:
//   - an SMB share, "smb://server[:port]/share/folder" or
//     "\\server\share\folder", reached by the SMB client with the account's
//     user name and password;
//   - an absolute local path where an administrator mounted a share; it must
//     be a mount point of its own.
// No lock: store jobs and the engine thread call it at once, and any of them
// may reconnect while the others work.
class NASStore : public IStore {
public:
    NASStore(std::unique_ptr<FileStore> inner, const QString& userName, const QString& password);

    // 0 when the share is reachable; otherwise the error number, logged.
    // User name, password and root path must be ASCII of at most 255
    // characters: anything else is refused (87), never cut to fit.
    int connect();

    bool init() override;
    bool isReady() override { return inner_->isReady(); }
    bool storeData(ISource* source, const QString& objectName, const QString& md5Base64) override;
    bool storeFile(const QString& localPath, const QString& objectName, const QString& md5Base64,
                   int64_t storedSize, WaitTick* tick) override;
    bool storeOpenedFile(int openedFd, const QString& objectName, const QString& md5Base64, int64_t storedSize,
                         WaitTick* tick) override;
    bool storeKept(const KeptObject& kept, const QString& objectName, const QString& md5Base64) override;
    bool restoreData(const QString& objectName, ISink* sink) override;
    bool restoreVerified(const QString& objectName, HashSinkSink* sink) override;
    bool restoreFile(const QString& objectName, const QString& localPath) override;
    bool deleteFile(const QString& objectName) override;

    bool deleteBucket() override { return inner_->deleteBucket(); }
    bool listBuckets(StoreListener* listener) override { return inner_->listBuckets(listener); }
    bool listObjects(StoreListener* listener) override { return inner_->listObjects(listener); }
    bool deleteAllObjects(StoreListener* listener) override { return inner_->deleteAllObjects(listener); }
    bool deleteOrphans(OrphanListener* listener) override;

    // Throws MorluxException "Cannot read store information" (-1) when three
    // attempts fail.
    StoreInfo readStoreInfo(const QString& accountKey) override;
    bool saveStoreInfo(const QString& accountKey, const StoreInfo& record) override;
    bool deleteStoreInfo(const QString& accountKey) override;
    // 0 (cannot tell) only when the share could not be read in any attempt.
    int32_t storeInfoExists(const QString& accountKey) override;

    void setStoreId(const QString& storeId) override { inner_->setStoreId(storeId); }
    // Connects and writes the test file as FileStore::probe does; a folder
    // of the share path that is missing is made for the test only.
    bool probe() override;
    bool isEmpty() override { return inner_->isEmpty(); }
    QString rootPath() override { return inner_->rootPath(); }
    QString storeDirName() override { return inner_->storeDirName(); }
    QString dataDir() override { return inner_->dataDir(); }
    bool reconnect() override { return connect() == 0; }
    // The share is still reachable (an SMB session of the current connection
    // answers, a mounted share is still mounted), else it is connected again.
    bool recheck() override;

    // The file operations on the share.
    IStoreFiles& files() { return inner_->files(); }

    static constexpr int kAttempts = 3;
    static constexpr int kMaxTextLength = 255;

protected:
    // Called by init once the share is reachable, before the folder store
    // initialises.
    virtual void connected() {}

private:
    enum class Gate { Open, Checked };
    enum class Reach { Connect, Check };
    int reach(Reach how);
    // Up to kAttempts calls of the operation with a reconnect after each
    // failure; a reconnect that fails ends the loop.
    template <class Operation>
    bool withRetries(Gate gate, Operation operation);

    std::unique_ptr<FileStore> inner_;
    QString userName_;
    QString password_;
};

// The NAS store the programs use: a mounted share is reached as the store's
// account (the backup account; a process that is not root works as itself),
// switched around each file operation on the share; an SMB share carries its
// own credentials. A root process whose backup account cannot be made or
// taken on does not initialise the store: nothing on the share is touched.
// The account is made once and shared, so a later init never takes it away
// from an operation still running.
class NASStoreU : public NASStore {
public:
    NASStoreU(std::unique_ptr<FileStore> inner, const QString& userName, const QString& password,
              const QString& backupAccountName = QString::fromLatin1(kBackupAccountName));

    std::shared_ptr<TarvikLocalUser> account() const { return account_; }

protected:
    void connected() override;

private:
    QString backupAccountName_;
    std::shared_ptr<TarvikLocalUser> account_;
};

// The NAS store of a root path: an SMB share for the two share forms, a
// mounted share for anything else.
std::unique_ptr<NASStoreU> makeNASStoreU(const QString& rootPath, const QString& storeDirName, const QString& userName,
                                         const QString& password,
                                         const QString& backupAccountName = QString::fromLatin1(kBackupAccountName));
