#include "foundation/AccessGrant.h"

#include "foundation/Settings.h"
#include "platform/FileAccess.h"
#include "platform/SystemError.h"
#include "platform/UnixGroups.h"

#include <QFileInfo>

#include <cstdio>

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
