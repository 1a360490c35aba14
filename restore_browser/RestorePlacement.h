#pragma once

#include "platform/BeneathFiles.h"
#include "restore_browser/NseRecords.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

// Where a restore writes, reached so that no user can steer it: the volume
// of the catalog is opened at the mount point the path names, only when a
// filesystem with the catalog's volume id is mounted there, and every folder
// below is walked without following links or crossing mounts
// (platform/BeneathFiles.h).

// The opened folder that holds a file to restore, and the file's name in it.
struct Placement {
    platform::UniqueFd folder;
    std::string name;
};

// Opens (makeFolders: making what is missing, 0755) the folder of the
// absolute path on the volume volid. Nothing, with why set to a sentence for
// the restore log, when the volume is not mounted there, another volume is,
// or a folder on the way is a link, a file or on another mount.
std::optional<Placement> openPlacement(const QString& volid, const QString& path, bool makeFolders, QString& why);
// The same for a folder itself (its descriptor; name is empty). *made tells
// whether the folder was made here.
std::optional<Placement> openFolderPlacement(const QString& volid, const QString& path, bool* made, QString& why);

// The same three for one restore run: each volume root is opened and checked
// once, not for every folder and file.
class PlacementRoots {
public:
    // recordedRootOf: where a volume was mounted when it was backed up
    // (empty when unknown), for the reason given when it cannot be reached.
    explicit PlacementRoots(std::function<QString(const QString& volid)> recordedRootOf = {})
        : recordedRootOf_(std::move(recordedRootOf))
    {
    }

    std::optional<Placement> openPlacement(const QString& volid, const QString& path, bool makeFolders, QString& why);
    std::optional<Placement> openFolderPlacement(const QString& volid, const QString& path, bool* made, QString& why);
    // What is at the path now, links not followed; nothing when absent or
    // when the volume cannot be reached.
    std::optional<struct stat> existingEntry(const QString& volid, const QString& path);

private:
    std::optional<std::string> relative(const QString& volid, const QString& path, int& rootFd, QString& why);

    struct Root {
        platform::VolumeRoot root;
        QString why;
    };
    std::map<std::pair<QString, std::string>, Root> roots_;
    std::function<QString(const QString&)> recordedRootOf_;
};

// What a restored file or folder is given besides its bytes.
struct RestoredLook {
    std::optional<mode_t> mode;  // the permission bits recorded at backup
    platform::FileOwner owner;   // recorded owner; applied only when running as root
    bool readOnly = false;       // the attribute text's read-only bit
    std::optional<int64_t> modifiedSeconds;
    long modifiedNanoseconds = 0;

    // The bits a new file gets: the recorded mode, else 0644 without write
    // bits when read-only.
    mode_t fileMode() const;
};

// The look the attribute text (and the recorded mode and owner, when the
// catalog has them) gives.
RestoredLook restoredLook(const QString& attrs, const std::optional<RecordedOwner>& recorded = std::nullopt);
