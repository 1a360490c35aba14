/*
 * Makes the data folder and its parent passable for every user, the upper level first because the
 * lower one is created inside it. The first error ends the work.
 */
#include "foundation/DataFolderRights.h"

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kPassMode = 0755;

// One level: made or opened without following a link, then given the mode.
int reachableFolder(const QByteArray& path)
{
    // Starts closed; the fchmod below sets the final mode, which unlike mkdir's is not cut by the
    // umask.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return platform::errorFromErrno(errno);
    const platform::UniqueFd folder(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0)
        return platform::errorFromErrno(errno);
    // Another user's folder and one already at 0755 both count as done. An own folder left at 0700
    // goes on to fchmod.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == kPassMode)
        return 0;
    return ::fchmod(folder.get(), kPassMode) == 0 ? 0 : platform::errorFromErrno(errno);
}

}  // namespace

int makeDataFolderReachable(const QString& dataFolder)
{
    QString data = dataFolder;
    while (data.size() > 1 && data.endsWith('/'))
        data.chop(1);
    const QString above = data.left(data.lastIndexOf('/'));
    // A folder directly under "/", such as "/data", has no level above it that could be changed.
    if (above.isEmpty())
        return platform::ErrorInvalidParameter;
    for (const QString& level : {above, data}) {
        const int error = reachableFolder(QFile::encodeName(level));
        if (error != 0)
            return error;
    }
    return 0;
}
