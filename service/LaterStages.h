#pragma once

#include <atomic>

class ICatalog;
class IStore;
class VolDataEngine;

// The shadow-copy stage of a volume pass: reads the dynamic files, and those
// whose reading failed, from a point-in-time set of the volume.
class IShadowStage {
public:
    virtual ~IShadowStage() = default;
    virtual void doShadowBackup(VolDataEngine& engine) = 0;
};

// The twice-daily copy of the catalog databases to the store, once due. It
// sets running while its work is queued or under way and clears it at the end.
class ICatalogBackupStage {
public:
    virtual ~ICatalogBackupStage() = default;
    virtual void backupCatalogDb(ICatalog* catalog, IStore* store, std::atomic<bool>& running) = 0;
};

// The stages in use: the shadow-copy pass of ShadowCopyPass.h and the
// catalog backup of CatalogBackup.h. Set before the engine starts.
IShadowStage& shadowStage();
ICatalogBackupStage& catalogBackupStage();
void setShadowStage(IShadowStage* stage);
void setCatalogBackupStage(ICatalogBackupStage* stage);
