#pragma once

#include "storage/IStore.h"
#include "storage/IStoreFiles.h"
#include "storage/RestoreFault.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

// The backup store in a folder tree (the layout is in StoreLayout.h): a
// local folder, a mounted share or an SMB share, whose file operations come
// from an IStoreFiles; the base of the NAS store, which adds the connection,
// the retries and the account. Objects and store-information copies are written under a
// temporary name, checked, flushed and renamed into place, so a name of the
// store only ever holds a whole file.
//
// No lock: store jobs write different names at once; two writers of one name
// each write their own temporary file and the last rename wins with the same
// bytes.
class FileStore : public IStore {
public:
    // storeDirName: storeFolderName(store id), or empty until setStoreId.
    // A store in a local folder.
    FileStore(const QString& rootPath, const QString& storeDirName);
    FileStore(const QString& rootPath, const QString& storeDirName, std::shared_ptr<IStoreFiles> files);

    // Who makes the store's own folders, its root and dataRoot: this object
    // when asked to (the setup, which saves the store, and the tests), or
    // nobody (the service and the browser): a missing one is then a failure
    // of the store, and only the folders below dataRoot are made.
    enum class OwnFolders { Make, Existing };
    void setOwnFolders(OwnFolders own) { ownFolders_ = own; }

    IStoreFiles& files() { return *files_; }
    void setGroupedDurability(bool on) override;
    bool makeDurable() override;

    bool init() override;
    bool isReady() override { return ready_.load(); }
    // Ready, its own folders there, and a test file written in dataRoot and
    // removed again: a store that takes no write (gone, read-only, full) does
    // not answer, and the factory hands it out to no pass until it does.
    bool recheck() override;
    bool storeData(ISource* source, const QString& objectName, const QString& md5Base64) override;
    bool restoreData(const QString& objectName, ISink* sink) override;
    bool restoreVerified(const QString& objectName, HashSinkSink* sink) override;
    bool restoreFile(const QString& objectName, const QString& localPath) override;
    bool deleteFile(const QString& objectName) override;

    bool deleteBucket() override { return true; }
    bool listBuckets(StoreListener*) override { return true; }
    bool listObjects(StoreListener*) override { return true; }
    bool deleteAllObjects(StoreListener*) override { return true; }
    // Walks the store folder depth first, asking the listener's stop before
    // every entry, and deletes the objects it calls orphans. Temporary files
    // left by a writer that died are removed once they are an hour old; they
    // are never shown to the listener.
    bool deleteOrphans(OrphanListener* listener) override;

    StoreInfo readStoreInfo(const QString& accountKey) override;
    bool saveStoreInfo(const QString& accountKey, const StoreInfo& record) override;
    bool deleteStoreInfo(const QString& accountKey) override;
    // 1 when the account's store-information folder exists, 2 when it does
    // not, 0 when the store cannot tell (the share cannot be read).
    int32_t storeInfoExists(const QString& accountKey) override;

    void setStoreId(const QString& storeId) override;
    // Whether the store folder takes a file, leaving no trace: the test
    // file and every folder the test made go again. The local root folder
    // must exist; it is never made. A failure leaves a StoreFault note
    // with the reason.
    bool probe() override { return probeFolders(MissingRoot::Refuse); }
    enum class MissingRoot { Refuse, Make };
    bool probeFolders(MissingRoot missingRoot);
    bool isEmpty() override { return false; }
    QString rootPath() override { return rootPath_; }
    QString storeDirName() override { return storeDirName_; }
    QString dataDir() override { return dataDir_; }
    // A store on a local disk keeps large digest output on that disk, in the
    // folder of its stores.
    QString keepFolder() override;

    // The object's file path; its folder is made when missing. Throws
    // MorluxException "Invalid object name" (87) for a name that is not 32
    // lower-case hex digits, "Failed to create path:" + folder (the error
    // number) when the folder cannot be made.
    static QString objectPath(const QString& dataDir, const QString& name);
    static QString objectPathIn(IStoreFiles& files, const QString& dataDir, const QString& name);
    // The copy's path; the store-information folder is made when missing.
    // Throws MorluxException when the store has no root folder.
    QString storeInfoFile(const QString& accountKey, int copy);
    // The copy's bytes; nullopt when it does not exist, empty bytes when it
    // exists but cannot be read.
    std::optional<QByteArray> readStoreInfoCopy(const QString& accountKey, int copy);
    bool saveStoreInfoCopy(const QString& accountKey, const StoreInfo& record, int copy);
    // Writes and removes the test file in the store folder.
    bool writeTest();

    static constexpr int kStaleTemporarySeconds = 3600;

private:
    // Why an object could not be read: its data folder is not there, it is
    // not there, or it would not read through.
    RestoreFailure unreadReason(const QString& objectName);
    // Throw MorluxException when the root path is empty, or when there is
    // no valid store folder (no store id set).
    void requireRoot() const;
    void requireStoreFolder() const;
    // objectPath below this store's folder.
    QString pathOf(const QString& name) const;
    // The folder made below dataRoot, or with its parents where this store
    // makes its own folders: 0, or the error number.
    int makeBelowDataRoot(const QString& folder) const;
    // Throws MorluxException when one of the store's own folders is missing
    // and this store may not make it.
    void requireOwnFolders() const;
    void walk(const QString& folder, OrphanListener* listener);
    QString storeInfoFolder(const QString& accountKey) const;
    static bool isFolder(IStoreFiles& files, const QString& path);
    // 1: a folder is there; 2: nothing of that name is; 0: cannot tell.
    int32_t presence(const QString& path);
    bool exists(const QString& path);
    // The hex MD5 of a store file's bytes as they read back now.
    QString md5HexOf(const QString& path);
    // Whether the object file reads back to its name's MD5.
    bool isIntactObject(const QString& path, const QString& name);
    // For each file marked to be read: an object whose bytes hash to its
    // name. The others are not opened and come back false.
    std::vector<bool> intactObjects(const std::vector<QString>& paths, const std::vector<QString>& names,
                                    const std::vector<char>& read);
    // The files below the folder (stale temporary files are removed on the
    // way); false when the listener stopped the walk.
    bool collectObjects(const QString& folder, OrphanListener* listener, std::vector<QString>& paths,
                        std::vector<QString>& names);
    static constexpr size_t kCheckingThreads = 4;

    QString rootPath_;
    QString storeDirName_;
    QString dataDir_;
    std::atomic<bool> ready_{false};
    std::shared_ptr<IStoreFiles> files_;
    OwnFolders ownFolders_ = OwnFolders::Make;
    std::atomic<bool> grouped_{false};
    // An object was published whose data waits for makeDurable.
    std::atomic<bool> unsynced_{false};
};

// The folder that holds the file path exists or is made with its parents.
bool ensureParentDir(const QString& path);
