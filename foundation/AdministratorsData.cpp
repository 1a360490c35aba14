/*
 * Resolves the current administrators group, then hands over the data folder's files, dbs/ and
 * logs/ in turn. Without a group or a data folder it returns false before any rights change.
 */
#include "foundation/AdministratorsData.h"

#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/FileAccess.h"
#include "platform/UnixGroups.h"

#include <QFile>

bool handDataToAdministrators()
{
    const QString groupName = readAdministratorsGroup();
    const std::optional<gid_t> group = platform::groupIdOf(groupName.toStdString());
    if (!group) {
        ServiceLog::instance().write("Cannot give the data folder to the administrators group " + groupName +
                                     ": there is no such group");
        return false;
    }
    QString data;
    try {
        data = dataFolder();
    } catch (const MorluxException&) {
        // The lookup has already logged its failure, so nothing is added here.
        return false;
    }
    struct Part {
        QString folder;
        bool folderItself;
    };
    // The data folder itself is left as it is; of it only its files (the
    // statistics file) are the group's.
    const Part parts[] = {{data, false}, {data + "dbs", true}, {data + "logs", true}};
    bool ok = true;
    // A failing part only clears the result and the loop goes on, so trouble in dbs/ does not keep
    // logs/ from the new group.
    for (const Part& part : parts) {
        const int error =
            platform::handOverFolderToGroup(QFile::encodeName(part.folder).toStdString(), *group, part.folderItself);
        if (error != 0) {
            ServiceLog::instance().write("Cannot give " + part.folder + " to the administrators group " + groupName +
                                         ": error " + numberText(error));
            ok = false;
        }
    }
    return ok;
}
