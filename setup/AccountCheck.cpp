/*
 * Checks the account settings before a store is asked, and makes the store that the setup then
 * uses. problemOf sends the record to the S3 or the NAS checks, which stop at the first problem
 * and return its text. asksForLocalFolder and storeFor belong together: the first tells whether
 * the user has to be asked, the second takes the answer as localFolder.
 */
#include "setup/AccountCheck.h"

#include "foundation/Settings.h"
#include "platform/MountTable.h"
#include "platform/SmbClient.h"
#include "storage/FileStore.h"
#include "storage/S3Config.h"
#include "storage/StoreFactory.h"
#include "storage/StoreFault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace accountcheck {

namespace {

QString s3Problem(const StoreSettings& settings)
{
    if (settings.s3User.isEmpty())
        return QStringLiteral("The AWS Access Key is empty.");
    if (settings.s3Secret.isEmpty())
        return QStringLiteral("The AWS Secret Key is empty.");
    if (settings.s3Host.isEmpty())
        return QStringLiteral("The AWS Host is empty.");
    static const QRegularExpression blank(QStringLiteral("\\s"));
    if (settings.s3Host.contains(blank))
        return QStringLiteral("The AWS Host contains blanks; a host name has none.");
    if (!S3Endpoint::parse(settings.s3Host, readS3CaFile()))
        return QStringLiteral("The AWS Host is not a host name or address (with http:// or https:// and a port "
                              "where one is needed).");
    return QString();
}

QString nasProblem(const StoreSettings& settings)
{
    const QString& path = settings.nasHost;
    if (path.isEmpty())
        return QStringLiteral("The NAS Network Path is empty.");
    const std::string text = path.toStdString();
    // A share location is judged by its text and returns from this block; the folder tests below
    // are for paths on this computer.
    if (platform::isSmbLocationText(text)) {
        if (readNasLocalFolder())
            return QStringLiteral("The NAS Network Path is a share location, but this computer's settings keep "
                                  "the store in a local folder (NAS_LOCAL_FOLDER is 1).");
        std::string error;
        if (!platform::parseSmbLocation(text, &error)) {
            // This case is recognised by the words in parseSmbLocation's error. If that wording
            // changes, the hint is lost and the general refusal below is shown instead.
            if (error.find("user name") != std::string::npos)
                return QStringLiteral("The NAS Network Path must not carry a user name or password; type the user "
                                      "name in NAS User Name and the password in Password.");
            return "The NAS Network Path is refused: " + QString::fromStdString(error) + '.';
        }
        if (settings.nasUser.isEmpty())
            return QStringLiteral("The NAS User Name is empty.");
        return QString();
    }
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("The NAS Network Path is neither a share location (\\\\server\\share) nor a full "
                              "path of a mounted share (/mnt/share).");
    // Said first, whatever the path was meant to be: a folder that is not
    // there is neither a mounted share nor a local folder.
    if (!QFileInfo(path).isDir())
        return "The folder " + path + " does not exist; it is never made by the setup.";
    return QString();
}

}  // namespace

QString problemOf(const StoreSettings& settings)
{
    // Any type other than NAS, an empty one included, gets the S3 checks.
    return settings.storeType == QLatin1String("NAS") ? nasProblem(settings) : s3Problem(settings);
}

QString probeFailure()
{
    const std::optional<QString> noted = StoreFault::last();
    if (noted && !noted->isEmpty())
        return *noted;
    return QStringLiteral("The store did not take the test file; the setup program's log has the details.");
}

bool asksForLocalFolder(const StoreSettings& settings)
{
    const QString& path = settings.nasHost;
    // With NAS_LOCAL_FOLDER off, /home/me/backup on the system disk makes this true, while
    // /mnt/share with a share mounted on it does not.
    return settings.storeType == QLatin1String("NAS") && !platform::isSmbLocationText(path.toStdString()) &&
           QDir::isAbsolutePath(path) && !readNasLocalFolder() &&
           !platform::isOwnMountPoint(QFile::encodeName(path).toStdString());
}

std::shared_ptr<IStore> storeFor(const StoreSettings& settings, const QString& storeId, bool localFolder)
{
    if (!localFolder)
        return makeStoreOf(settings, storeId);
    // This way round the factory gives the store no id, so it is set here before the store is
    // handed out.
    auto store = std::make_shared<FileStore>(settings.nasHost, QString());
    store->setStoreId(storeId);
    return store;
}

}  // namespace accountcheck
