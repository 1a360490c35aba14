/*
 * Writes the first settings for a backup: a store id, the store's settings and one folder in the
 * options database. setUpLocalBackup and setUpS3Backup hand their settings to setUpBackup as a
 * function; it runs the steps in order and ends with protectFolder, which can also be called
 * alone. Nothing is undone when a later step fails: a store id already written stays.
 */
#include "service/DemoSetup.h"

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/Settings.h"
#include "foundation/VolumeHelpers.h"
#include "storage/LocalStoreFiles.h"
#include "storage/S3Config.h"
#include "storage/StoreLayout.h"

#include <QDir>
#include <QFileInfo>

#include <functional>

namespace {

// Settings that cannot be read count as none, so the caller then writes new ones.
bool storeConfigured()
{
    try {
        StoreSettings settings;
        settings.readStoreSettings();
        return !settings.nasHost.isEmpty();
    } catch (const MorluxException&) {
        return false;
    }
}

bool storeIdConfigured()
{
    try {
        return isValidStoreId(readStoreId());
    } catch (const MorluxException&) {
        return false;
    }
}

}  // namespace

bool protectFolder(const QString& folder, QString* error)
{
    // The path is made absolute and cleaned first, so /data/./docs/ and /data/docs are stored as
    // the same path.
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    uint64_t frn = 0;
    if (!QFileInfo(path).isDir() || !fileIdOf(path, frn)) {
        *error = "Not a folder: " + path;
        return false;
    }
    const QString volid = volumeIdOf(driveRoot(path));
    if (volid.isEmpty()) {
        *error = "No volume id for the volume of " + path;
        return false;
    }
    DbConnection options;
    if (!openOptionsDb(options, true)) {
        *error = QStringLiteral("The options database does not open");
        return false;
    }
    // OR IGNORE turns a row that would break a uniqueness rule into a no-op that still succeeds.
    // The frn is cast because SQLite integers are signed 64-bit.
    const bool ok = execSql(options,
                            QStringLiteral("INSERT OR IGNORE INTO dir_includes (volid, path, frn) VALUES (?, ?, ?)"),
                            {volid, pathAfterDrive(path), static_cast<qint64>(frn)});
    if (!ok)
        *error = QStringLiteral("The folder could not be added");
    return ok;
}

namespace {

// The store id when there is none, the settings from write (when it is
// given), the databases' folder and the protected folder.
bool setUpBackup(const std::function<void()>& writeSettings, const QString& protectedFolder, QString* error)
{
    try {
        // A new id is made only when no valid one can be read; a valid one is kept.
        if (!storeIdConfigured() && !writeStoreId(newStoreId())) {
            *error = QStringLiteral("The store id could not be written");
            return false;
        }
        if (writeSettings)
            writeSettings();
        QDir().mkpath(dbsDir());
        return protectFolder(protectedFolder, error);
    } catch (const MorluxException& e) {
        *error = e.message();
        return false;
    }
}

}  // namespace

bool setUpLocalBackup(const QString& storeFolder, const QString& protectedFolder, QString* error)
{
    // Stays empty when a store is configured already; setUpBackup then skips the write and the old
    // settings remain.
    std::function<void()> write;
    if (!storeConfigured())
        write = [&] {
            // The store's own folders are made here, as the setup makes them;
            // the service never makes them.
            QDir().mkpath(storeFolder);
            LocalStoreFiles().makeFolders(dataRoot(storeFolder));
            StoreSettings settings;
            settings.storeType = QStringLiteral("NAS");
            settings.nasHost = QDir::cleanPath(QFileInfo(storeFolder).absoluteFilePath());
            writeStoreSettings(settings);
            writeNasLocalFolder(true);
        };
    return setUpBackup(write, protectedFolder, error);
}

bool setUpS3Backup(const StoreSettings& s3, const QString& protectedFolder, QString* error)
{
    // Checked before setUpBackup, so a bad host leaves the id, the settings and the folders
    // untouched.
    if (!isValidS3HostSetting(s3.s3Host)) {
        *error = QStringLiteral("Not a usable S3 host: ") + s3.s3Host;
        return false;
    }
    StoreSettings settings = s3;
    settings.storeType = QStringLiteral("S3");
    return setUpBackup([&] { writeStoreSettings(settings); }, protectedFolder, error);
}
