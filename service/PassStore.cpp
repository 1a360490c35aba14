#include "service/PassStore.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "storage/FileStore.h"
#include "storage/StoreLayout.h"

#include <QHash>
#include <mutex>

#include <memory>

namespace {

struct StoreRegistry {
    std::mutex mutex;
    QHash<QString, IStore*> stores;
};

StoreRegistry& registry()
{
    static StoreRegistry* instance = new StoreRegistry;
    return *instance;
}

}  // namespace

IStore* getStore()
{
    try {
        StoreSettings store;
        store.readStoreSettings();
        const QString storeId = readStoreId();
        if (store.nasHost.isEmpty())
            return nullptr;
        const QString key = store.nasHost + QLatin1Char('\n') + storeId;
        StoreRegistry& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (IStore* existing = reg.stores.value(key))
            return existing;
        auto created = std::make_unique<FileStore>(store.nasHost, storeFolderName(storeId));
        if (!created->init()) {
            ServiceLog::instance().write("Store not ready: " + store.nasHost);
            return nullptr;
        }
        IStore* ready = created.release();
        reg.stores.insert(key, ready);
        return ready;
    } catch (const MorluxException& e) {
        ServiceLog::instance().write("getStore: " + e.message());
        return nullptr;
    }
}
