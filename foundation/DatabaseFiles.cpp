/*
 * Builds the names and paths of the catalog, options and pending databases. The S3 and NAS
 * functions take an id, while the others read the store type and id from the settings at each
 * call. The path functions also prepare the dbs/ folder, so asking for a path can change the disk
 * and can throw.
 */
#include "foundation/AccessGrant.h"
#include "foundation/DataFolder.h"
#include "foundation/DataFolderRights.h"
#include "foundation/MorluxException.h"
#include "foundation/Settings.h"

#include <QDir>

namespace {

// The order matters: each value is an index into the suffixes in fileName.
enum class Database { Catalog, Options, Pending };

// Id "42" with type "S3" gives "42.S3.Tarvik.db3" for the catalog and "42.S3.opt.Tarvik.db3" for
// the options.
QString fileName(const QString& id, const char* type, Database database)
{
    static const char* const suffixes[] = {"", ".opt", ".pnd"};
    return id + "." + type + suffixes[static_cast<int>(database)] + ".Tarvik.db3";
}

QString configuredFileName(Database database)
{
    StoreSettings settings;
    settings.readStoreSettings();
    const char* type = nullptr;
    if (settings.storeType == "NAS")
        type = "NAS";
    else if (settings.storeType == "S3")
        type = "S3";
    else
        throw MorluxException("Store type not supported", -1);
    return fileName(readStoreId(), type, database);
}

}  // namespace

QString s3CatalogDbFileName(const QString& id) { return fileName(id, "S3", Database::Catalog); }
QString s3OptionsDbFileName(const QString& id) { return fileName(id, "S3", Database::Options); }
QString s3PendingDbFileName(const QString& id) { return fileName(id, "S3", Database::Pending); }
QString nasCatalogDbFileName(const QString& id) { return fileName(id, "NAS", Database::Catalog); }
QString nasOptionsDbFileName(const QString& id) { return fileName(id, "NAS", Database::Options); }
QString nasPendingDbFileName(const QString& id) { return fileName(id, "NAS", Database::Pending); }

QString catalogDbFileName() { return configuredFileName(Database::Catalog); }
QString optionsDbFileName() { return configuredFileName(Database::Options); }
QString pendingDbFileName() { return configuredFileName(Database::Pending); }

QString dbsDir()
{
    const QString data = dataFolderPath();
    makeDataFolderReachable(data);
    const QString folder = data + "dbs/";
    // The folder's path is returned even when this fails; a refusal is only logged.
    if (makeAdministratorsFolder(folder) != 0)
        logRightsRefusal(folder);
    return folder;
}

QString catalogDbPath() { return dbsDir() + catalogDbFileName(); }
QString optionsDbPath() { return dbsDir() + optionsDbFileName(); }
QString pendingDbPath() { return dbsDir() + pendingDbFileName(); }
