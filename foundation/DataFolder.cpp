/*
 * Works out the data folder's path under the machine root and makes sure that var/lib exists
 * there. The Morlux/Tarvik levels are only appended to the text and are not created here.
 */
#include "foundation/DataFolder.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "platform/MachineRoot.h"
#include "platform/SystemError.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

// stat follows links, so a link to a directory counts as one.
bool isDirectory(const QByteArray& path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Like the create flag of the known-folder lookup: make <root>/var/lib when it
// is missing, but never invent the machine root itself.
int ensureCommonAppData(const QByteArray& root, const QByteArray& folder)
{
    if (isDirectory(folder))
        return 0;
    // An empty prefix stands for the real root "/".
    if (!isDirectory(root.isEmpty() ? QByteArray("/") : root))
        return platform::ErrorPathNotFound;
    // Parents come first: for root "/m" this makes "/m/var", then "/m/var/lib". EEXIST is
    // accepted, since a level may already be there.
    for (const char* part : {"/var", "/var/lib"}) {
        const QByteArray path = root + part;
        if (::mkdir(path.constData(), 0755) != 0 && errno != EEXIST)
            return platform::errorFromErrno(errno);
    }
    return 0;
}

}  // namespace

QString commonAppDataFolder()
{
    return QString::fromStdString(platform::systemPath("/var/lib"));
}

QString dataFolder(DataFolderLookup lookup)
{
    const QByteArray root = QByteArray::fromStdString(platform::machineRootPrefix());
    const QString common = commonAppDataFolder();
    const int error = ensureCommonAppData(root, common.toLocal8Bit());
    if (error != 0) {
        if (lookup == DataFolderLookup::Logged)
            ServiceLog::instance().write("SHGetFolderPath failed:" + numberText(error));
        throw MorluxException("SHGetFolderPath failed to get known Folder", -1);
    }
    return common + "/Morlux/Tarvik/";
}

QString dataFolderPath()
{
    return dataFolder();
}
