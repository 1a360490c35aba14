#include "service/LaterStages.h"

namespace {

class NoShadowStage final : public IShadowStage {
public:
    void doShadowBackup(VolDataEngine&) override {}
};

class NoCatalogBackupStage final : public ICatalogBackupStage {
public:
    bool available() const override { return false; }
    void backupCatalogDb(ICatalog*, IStore*) override {}
};

NoShadowStage noShadowStage;
NoCatalogBackupStage noCatalogBackupStage;
IShadowStage* currentShadowStage = &noShadowStage;
ICatalogBackupStage* currentCatalogBackupStage = &noCatalogBackupStage;

}  // namespace

IShadowStage& shadowStage() { return *currentShadowStage; }
ICatalogBackupStage& catalogBackupStage() { return *currentCatalogBackupStage; }
void setShadowStage(IShadowStage* stage) { currentShadowStage = stage ? stage : &noShadowStage; }
void setCatalogBackupStage(ICatalogBackupStage* stage)
{
    currentCatalogBackupStage = stage ? stage : &noCatalogBackupStage;
}
