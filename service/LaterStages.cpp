/*
 * Keeps the current stage of each kind behind a plain pointer that owns nothing: a stage passed to
 * a setter must outlive its use, and null puts the built-in one back.
 */
#include "service/LaterStages.h"

#include "service/CatalogBackup.h"
#include "service/ShadowCopyPass.h"

namespace {

CatalogBackupStage defaultCatalogBackupStage;
IShadowStage* currentShadowStage = &shadowCopyPass();
ICatalogBackupStage* currentCatalogBackupStage = &defaultCatalogBackupStage;

}  // namespace

IShadowStage& shadowStage() { return *currentShadowStage; }
ICatalogBackupStage& catalogBackupStage() { return *currentCatalogBackupStage; }
void setShadowStage(IShadowStage* stage) { currentShadowStage = stage ? stage : &shadowCopyPass(); }
void setCatalogBackupStage(ICatalogBackupStage* stage)
{
    currentCatalogBackupStage = stage ? stage : &defaultCatalogBackupStage;
}
