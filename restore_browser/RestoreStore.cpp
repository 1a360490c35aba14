/*
 * Passes on the store the factory gives and logs when there is none, so callers test for null.
 */
#include "restore_browser/RestoreStore.h"

#include "foundation/ServiceLog.h"
#include "storage/StoreFactory.h"

std::shared_ptr<IStore> getRestoreStore()
{
    std::shared_ptr<IStore> store = StoreFactory::instance().getStore();
    if (!store)
        ServiceLog::instance().write(QStringLiteral("getRestoreStore: no store"));
    return store;
}
