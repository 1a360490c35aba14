/*
 * Opens files and folders to the administrators group, or closes them to everyone else, by
 * changing rights on open descriptors where a path is given. The group setting is read and
 * resolved at each use, so a changed setting takes effect without a restart. The platform layer
 * keeps the reason for a refused change until it is taken, so these functions log it right after
 * the attempt, while the path it belongs to is still known.
 */
#include "foundation/AccessGrant.h"

#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFiles.h"
#include "platform/SystemError.h"
#include "platform/UnixGroups.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Empty when the configured group does not exist; callers pass that on to the platform layer as it
// is.
std::optional<gid_t> administratorsGroupId()
{
    return platform::groupIdOf(readAdministratorsGroup().toStdString());
}

// Takes errno as a value, since the logging done first could change it.
int reportedOpenFailure(int errnoValue, const QString& path)
{
    logRightsRefusal(path);
    const int error = platform::errorFromErrno(errnoValue);
    std::printf("GetNamedSecurityInfo Error %u\n", unsigned(error));
    return error;
}

// Grants the group on a file or folder opened with openForRights.
int grantDescriptor(int fd, const QString& groupName)
{
    const auto group = platform::groupIdOf(groupName.toStdString());
    if (!group) {
        std::printf("SetEntriesInAcl Error %u\n", unsigned(platform::ErrorInvalidParameter));
        return platform::ErrorInvalidParameter;
    }
    // Set to the stage that failed and used as the index of the message: step 1 prints the
    // "SetEntriesInAcl" line. It has to stay within 0 to 2.
    int step = 0;
    const int error = platform::grantGroupReadWrite(fd, *group, &step);
    if (error != platform::ErrorSuccess) {
        static const char* const formats[] = {"GetNamedSecurityInfo Error %u\n", "SetEntriesInAcl Error %u\n",
                                              "SetNamedSecurityInfo Error %u\n"};
        std::printf(formats[step], unsigned(error));
    }
    return error;
}

}  // namespace

int grantAccess(const QString& path, const QString& groupName)
{
    if (path.isEmpty())
        return platform::ErrorInvalidParameter;
    const platform::UniqueFd file = platform::openForRights(path.toLocal8Bit().toStdString());
    if (!file.valid())
        return reportedOpenFailure(errno, path);
    return grantDescriptor(file.get(), groupName);
}

int grantUsersModify(const QString& path)
{
    // The file is opened inside the folder that is granted, so both grants
    // reach the same folder, and neither follows a link.
    const QFileInfo info(path);
    const platform::UniqueFd folder = platform::openForRights(info.absolutePath().toLocal8Bit().toStdString());
    if (!folder.valid())
        return reportedOpenFailure(errno, info.absolutePath());
    const platform::UniqueFd file = platform::openForRightsAt(folder.get(), info.fileName().toLocal8Bit().toStdString());
    if (!file.valid())
        return reportedOpenFailure(errno, path);
    const QString group = readAdministratorsGroup();
    // The file goes first, and a failure there leaves the folder's rights unchanged.
    const int error = grantDescriptor(file.get(), group);
    if (error != platform::ErrorSuccess)
        return error;
    return grantDescriptor(folder.get(), group);
}

int restrictToAdministrators(const QString& path)
{
    const platform::UniqueFd file = platform::openForRights(path.toLocal8Bit().toStdString());
    if (!file.valid()) {
        // The error is converted before logging, which may overwrite errno.
        const int error = platform::errorFromErrno(errno);
        logRightsRefusal(path);
        return error;
    }
    const int error = platform::restrictDescriptor(file.get(), 0640, administratorsGroupId());
    // Called on success too; without a pending refusal it writes nothing.
    logRightsRefusal(path);
    return error;
}

int makeAdministratorsFolder(const QString& path)
{
    QString native = path;
    // "/x/dbs/" becomes "/x/dbs", while a lone "/" is kept.
    while (native.size() > 1 && native.endsWith('/'))
        native.chop(1);
    return platform::makePrivateFolder(native.toLocal8Bit().toStdString(), 0750, administratorsGroupId());
}

int createAdministratorsFile(const QString& path, mode_t mode)
{
    return platform::createPrivateFile(path.toLocal8Bit().toStdString(), mode, administratorsGroupId());
}

int restrictHandleToAdministrators(int fd)
{
    return platform::restrictDescriptor(fd, 0640, administratorsGroupId());
}

QString rightsRefusalText(const QString& path)
{
    const std::string why = platform::takeRightsRefusal();
    return why.empty() ? QString() : "The rights of " + path + " are left as they are: " + QString::fromStdString(why);
}

void logRightsRefusal(const QString& path)
{
    const QString text = rightsRefusalText(path);
    if (!text.isEmpty())
        ServiceLog::instance().write(text);
}
