#include "restore_browser/RestoreStore.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "storage/FileStore.h"
#include "storage/StoreLayout.h"

std::shared_ptr<IStore> getRestoreStore()
{
    try {
        StoreSettings settings;
        settings.readStoreSettings();
        if (settings.storeType != QLatin1String("NAS")) {
            ServiceLog::instance().write(QStringLiteral("getRestoreStore: no client for store type ") +
                                         settings.storeType);
            return nullptr;
        }
        auto store = std::make_shared<FileStore>(settings.nasHost, storeFolderName(readStoreId()));
        return store;
    } catch (const MorluxException& e) {
        ServiceLog::instance().write(QStringLiteral("getRestoreStore: ") + e.message());
        return nullptr;
    }
}
