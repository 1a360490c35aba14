#include "service/LaterStages.h"

#include "service/ShadowCopyPass.h"

namespace {

class NoCatalogBackupStage final : public ICatalogBackupStage {
public:
    bool available() const override { return false; }
    void backupCatalogDb(ICatalog*, IStore*) override {}
};

NoCatalogBackupStage noCatalogBackupStage;
IShadowStage* currentShadowStage = &shadowCopyPass();
ICatalogBackupStage* currentCatalogBackupStage = &noCatalogBackupStage;

}  // namespace

IShadowStage& shadowStage() { return *currentShadowStage; }
ICatalogBackupStage& catalogBackupStage() { return *currentCatalogBackupStage; }
void setShadowStage(IShadowStage* stage) { currentShadowStage = stage ? stage : &shadowCopyPass(); }
void setCatalogBackupStage(ICatalogBackupStage* stage)
{
    currentCatalogBackupStage = stage ? stage : &noCatalogBackupStage;
}
