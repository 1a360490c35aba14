#pragma once

#include "restore_browser/NseRecords.h"

#include <QHash>
#include <QSqlDatabase>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "shellkit/ComTypes.h"

class CNSEItem;
class ListingSession;
using ItemList = std::vector<platform::Ref<CNSEItem>>;

// Directory entries seen by listings, per volume and dentry_id.
class DentryCache {
public:
    void put(const DentryRecord& record);
    void clear();
    std::optional<DentryRecord> find(const QString& volid, int64_t dentryId) const;
    bool attributeBlock(const QString& volid, int64_t dentryId, AttributeBlock& block) const;
    // The name of the volume's root entry (its mount point) when cached.
    std::optional<QString> volumeRootName(const QString& volid) const;

private:
    mutable std::mutex mutex_;
    std::map<QString, QHash<int64_t, DentryRecord>> records_;
};

// File versions seen by listings, per volume and file_id.
class FileVersionCache {
public:
    void put(const FileVersionRecord& record);
    void clear();
    bool remove(const QString& volid, int64_t fileId);
    std::optional<FileVersionRecord> find(const QString& volid, int64_t fileId) const;

private:
    mutable std::mutex mutex_;
    std::map<QString, QHash<int64_t, FileVersionRecord>> records_;
};

// The browser's process-wide engine: the caches and every catalog query.
// Each operation opens its own connection; volids that are not of the volume
// id form never reach a table name (the operation finds nothing).
class NseEngine {
public:
    // Null when start-up failed; the next call tries again.
    static NseEngine* instance();

    bool administrator() const { return administrator_; }
    void setAdministrator(bool value) { administrator_ = value; }

    bool enumerateFolder(const QString& volid, int64_t dentryId, uint32_t flags, ItemList& items, bool latestOnly);
    bool listChildren(const QString& volid, int64_t dentryId, ItemList& items, bool latestOnly);
    // The same over a session many listings share.
    bool listChildren(ListingSession& session, const QString& volid, int64_t dentryId, ItemList& items,
                      bool latestOnly);

    bool listCatalogVolumes(QSqlDatabase& db, ItemList& items);
    bool listSubfolders(ListingSession& session, const QString& volid, int64_t parentId, ItemList& items,
                        bool latestOnly);
    bool listFiles(ListingSession& session, const QString& volid, int64_t dentryId, ItemList& items, bool latestOnly);
    std::optional<DentryRecord> loadDentry(QSqlDatabase& db, const QString& volid, int64_t dentryId);
    int64_t dentryIdOfFrn(QSqlDatabase& db, const QString& volid, int64_t frn);
    int64_t resolveListingDentry(QSqlDatabase& db, const QString& volid, int64_t dentryId);
    bool isIncludedFolder(ListingSession& session, const QString& volid, const QString& path);
    // isOnOtherVolume, remembered a few seconds: asking means probing every
    // block device, and a listing or restore asks once per folder.
    bool onOtherVolume(const QString& volid, const QString& mountPoint);
    std::optional<FileVersionRecord> loadFileVersion(const QString& volid, int64_t fileId);
    // The permission bits, owner and group recorded for a version (folder:
    // false) or a folder; nothing for a catalog that does not keep them.
    std::optional<RecordedOwner> recordedOwner(const QString& volid, int64_t id, bool folder);

    // The cached version, loading it from the catalog when missing.
    std::optional<FileVersionRecord> version(const QString& volid, int64_t fileId);
    std::optional<FileVersionRecord> cachedVersion(const QString& volid, int64_t fileId) const;
    void forgetVersion(const QString& volid, int64_t fileId) { versions_.remove(volid, fileId); }

    // Home paths. Empty when the walk does not reach the volume's root entry
    // (missing entries are loaded from the catalog) or a name on the way is
    // not a plain path component.
    QString folderPath(const QString& volid, int64_t dentryId, const QString& name = QString());
    // Where the volume was mounted when it was backed up, as its root entry
    // names it; empty until a path on the volume was built.
    QString recordedVolumeRoot(const QString& volid) const
    {
        return dentries_.volumeRootName(volid).value_or(QString());
    }
    QString versionPath(const QString& volid, int64_t fileId, const QString& name);

    // Forgets every cached record (another catalog took this one's place).
    void clearCaches()
    {
        dentries_.clear();
        versions_.clear();
        std::lock_guard<std::mutex> lock(volumeMutex_);
        volumeChecks_.clear();
    }
    DentryCache& dentries() { return dentries_; }
    FileVersionCache& versions() { return versions_; }

private:
    NseEngine() = default;
    bool init();
    QString buildPath(const QString& volid, int64_t dentryId, const QString& name);

    bool ready_ = false;
    bool administrator_ = true;
    DentryCache dentries_;
    FileVersionCache versions_;
    std::mutex pathMutex_;
    struct VolumeCheck {
        bool other = false;
        int64_t checkedAtMs = 0;
    };
    std::mutex volumeMutex_;
    QHash<QString, VolumeCheck> volumeChecks_;
};

// A catalog name that may become one component of a path to write.
bool isSafePathComponent(const QString& name);
// The name a listing gives an older directory entry of the same name.
QString deletedName(const QString& name, int repeat);
