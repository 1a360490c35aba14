#include "service/LaterStages.h"

#include "service/CatalogBackup.h"

namespace {

class NoShadowStage final : public IShadowStage {
public:
    void doShadowBackup(VolDataEngine&) override {}
};

NoShadowStage noShadowStage;
CatalogBackupStage defaultCatalogBackupStage;
IShadowStage* currentShadowStage = &noShadowStage;
ICatalogBackupStage* currentCatalogBackupStage = &defaultCatalogBackupStage;

}  // namespace

IShadowStage& shadowStage() { return *currentShadowStage; }
ICatalogBackupStage& catalogBackupStage() { return *currentCatalogBackupStage; }
void setShadowStage(IShadowStage* stage) { currentShadowStage = stage ? stage : &noShadowStage; }
void setCatalogBackupStage(ICatalogBackupStage* stage)
{
    currentCatalogBackupStage = stage ? stage : &defaultCatalogBackupStage;
}
