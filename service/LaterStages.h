#pragma once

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

// The twice-daily copy of the catalog databases to the store, once due.
class ICatalogBackupStage {
public:
    virtual ~ICatalogBackupStage() = default;
    // False while no catalog backup is built: the trigger then stays quiet.
    virtual bool available() const { return true; }
    virtual void backupCatalogDb(ICatalog* catalog, IStore* store) = 0;
};

// The stages in use; the default shadow stage is ShadowCopyPass, the default
// catalog backup does nothing. Set before the engine starts.
IShadowStage& shadowStage();
ICatalogBackupStage& catalogBackupStage();
void setShadowStage(IShadowStage* stage);
void setCatalogBackupStage(ICatalogBackupStage* stage);
