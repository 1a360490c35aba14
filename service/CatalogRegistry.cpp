#include "service/CatalogRegistry.h"

#include "catalog/SQLiteCatalog.h"
#include "foundation/MorluxException.h"
#include "foundation/Settings.h"

#include <QDebug>
#include <QHash>
#include <mutex>

#include <memory>

namespace {

// Entries are never removed: a catalog lives until the process ends, since
// store jobs and later passes keep using it.
struct CatalogRegistry {
    std::mutex mutex;
    QHash<QString, ICatalog*> catalogs;
};

CatalogRegistry& registry()
{
    static CatalogRegistry* instance = new CatalogRegistry;
    return *instance;
}

}  // namespace

ICatalog* getCatalog()
{
    try {
        const QString path = catalogDbPath();
        CatalogRegistry& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (ICatalog* catalog = reg.catalogs.value(path))
            return catalog;
        auto catalog = std::make_unique<SQLiteCatalog>(path);
        if (!catalog->open())
            return nullptr;
        ICatalog* opened = catalog.release();
        reg.catalogs.insert(path, opened);
        return opened;
    } catch (const MorluxException& e) {
        qDebug() << "getCatalog:" << e.message();
        return nullptr;
    }
}
