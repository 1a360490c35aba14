#include "foundation/AccessGrant.h"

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

int grantAccess(const QString& path, const QString& groupName)
{
    if (path.isEmpty())
        return platform::ErrorInvalidParameter;
    const auto group = platform::groupIdOf(groupName.toStdString());
    if (!group) {
        std::printf("SetEntriesInAcl Error %u\n", unsigned(platform::ErrorInvalidParameter));
        return platform::ErrorInvalidParameter;
    }
    int step = 0;
    const int error = platform::grantGroupReadWrite(path.toLocal8Bit().toStdString(), *group, &step);
    if (error != platform::ErrorSuccess) {
        static const char* const formats[] = {"GetNamedSecurityInfo Error %u\n", "SetEntriesInAcl Error %u\n",
                                              "SetNamedSecurityInfo Error %u\n"};
        std::printf(formats[step], unsigned(error));
    }
    return error;
}

int grantUsersModify(const QString& path)
{
    const QString group = readAdministratorsGroup();
    const int error = grantAccess(path, group);
    if (error != platform::ErrorSuccess)
        return error;
    return grantAccess(QFileInfo(path).absolutePath(), group);
}

int restrictToAdministrators(const QString& path)
{
    const std::string native = path.toLocal8Bit().toStdString();
    if (::chmod(native.c_str(), 0640) != 0)
        return platform::errorFromErrno(errno);
    if (::geteuid() != 0)
        return platform::ErrorSuccess;
    const auto group = platform::groupIdOf(readAdministratorsGroup().toStdString());
    if (group && ::chown(native.c_str(), static_cast<uid_t>(-1), *group) != 0)
        return platform::errorFromErrno(errno);
    return platform::ErrorSuccess;
}

namespace {

std::optional<gid_t> administratorsGroupId()
{
    return platform::groupIdOf(readAdministratorsGroup().toStdString());
}

}  // namespace

int makeAdministratorsFolder(const QString& path)
{
    QString native = path;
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
