#pragma once

#include "foundation/streams/ISink.h"
#include "foundation/streams/ISource.h"
#include "platform/SystemError.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

class TarvikLocalUser;

// The file operations a folder store is built on, so the one store logic
// (names, temporary names, checks, store-information copies, the orphan
// walk) serves a local folder, a mounted share and an SMB share alike. Paths
// are the store's own: its root folder followed by '/'-separated names.
//
// Failures return false, an error number or nothing and leave the thread's
// last error (platform/SystemError.h) set; openRead and createNew throw
// MorluxException. Every operation may be called from several threads.

struct StoreFileStatus {
    bool isFolder = false;
    int64_t size = 0;
    int64_t modifiedSecs = 0;  // since 1970 UTC
};

struct StoreFolderEntry {
    QString name;
    bool isFolder = false;
};

// A new file being written. complete() puts the data on the device and closes
// the file; only then may the file take its final name.
class IStoreFileWriter : public ISink {
public:
    // The hex MD5 of what the file holds now, read back from the store;
    // throws MorluxException when it cannot be read.
    virtual QString readBackMd5Hex() = 0;
    virtual bool complete() = 0;
    // Closes the file and leaves its data to syncAll (where the files group
    // their syncs); else the same as complete().
    virtual bool completeLater() { return complete(); }
};

class IStoreFiles {
public:
    virtual ~IStoreFiles() = default;

    // Makes the files reachable (again): 0, or the error number. Called
    // before the store initialises and after a failed operation.
    virtual int connect(const QString& /*user*/, const QString& /*password*/) { return 0; }
    // Whether the files an earlier connect reached still are, connecting
    // again when they are not: 0, or the error number. Cheap while they are.
    virtual int check(const QString& user, const QString& password) { return connect(user, password); }
    // The account the share's files are reached as, where the files take
    // one (null: the thread's own).
    virtual void runAs(std::shared_ptr<TarvikLocalUser> /*account*/) {}

    // Nothing when the path does not exist (or cannot be examined).
    virtual std::optional<StoreFileStatus> status(const QString& path) = 0;
    // The folder with its missing parents: 0, or the error number.
    virtual int makeFolders(const QString& folder) = 0;
    // The folder with its missing parents below base, an existing folder
    // that is never made here (ErrorPathNotFound when it is not there).
    virtual int makeFoldersBelow(const QString& base, const QString& folder);
    // Removes an empty folder.
    virtual bool removeFolder(const QString& folder) = 0;
    // Gives a folder made by an older version the permissions folders get now.
    virtual void secureFolder(const QString& /*folder*/) {}
    virtual bool removeFile(const QString& path) = 0;
    // The file's bytes; throws MorluxException when it cannot be opened.
    virtual std::unique_ptr<ISource> openRead(const QString& path) = 0;
    // A file that did not exist, with its final permissions from the start;
    // throws MorluxException "Cannot create file:" + path otherwise.
    virtual std::unique_ptr<IStoreFileWriter> createNew(const QString& path) = 0;
    // Gives `from` the name `to` in one step, replacing a file of that name,
    // and flushes the folder.
    virtual bool replace(const QString& from, const QString& to) = 0;
    // The files are on a disk of this machine (not a share).
    virtual bool isLocalDisk() const { return false; }
    // Whether completeLater and replaceLater leave the data and the name to
    // one syncAll, which then puts every earlier write on the device.
    virtual bool groupsSyncs() const { return false; }
    virtual bool replaceLater(const QString& from, const QString& to) { return replace(from, to); }
    virtual bool syncAll(const QString& /*folder*/) { return true; }
    // The folder's files and folders, without "." and "..".
    virtual std::optional<std::vector<StoreFolderEntry>> list(const QString& folder) = 0;
};

inline int IStoreFiles::makeFoldersBelow(const QString& base, const QString& folder)
{
    const std::optional<StoreFileStatus> seen = status(base);
    if (!seen || !seen->isFolder)
        return platform::ErrorPathNotFound;
    return makeFolders(folder);
}
