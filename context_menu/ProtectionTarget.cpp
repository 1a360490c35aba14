/*
 * Decides whether a folder can be protected by running a chain of tests that stops at the first
 * refusal and returns its reason. An empty reason means that the folder passed, and a selection
 * passes only if each of its folders does. The tests read the file system at each call, so an
 * answer may change between showing the menu and running the command.
 */
#include "context_menu/ProtectionTarget.h"

#include "foundation/DataFolder.h"
#include "foundation/DriveVolumeMap.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool isInsideDataFolder(const QString& folder)
{
    try {
        const QString data = QDir::cleanPath(dataFolder(DataFolderLookup::Silent));
        return !data.isEmpty() && isUnder(data, folder);
    } catch (const MorluxException&) {
        // If the data folder cannot be determined, the folder counts as outside it and the
        // remaining test decides.
        return false;
    }
}

}  // namespace

QString protectionRefusal(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isAbsolute() || !info.isDir())
        return QStringLiteral("not a folder");
    // The service reaches protected folders from the volume root without
    // following links, so a folder is protected under its own name only.
    if (info.canonicalFilePath() != QDir::cleanPath(path))
        return QStringLiteral("reached through a link");
    QStringList roots;
    // The root must match a listed drive exactly; an empty drive list refuses every folder.
    if (listDrives(roots) == 0 || !roots.contains(driveRoot(path)))
        return QStringLiteral("not on a volume that can be protected");
    if (volumeIdOf(driveRoot(path)).isEmpty())
        return QStringLiteral("its volume has no id");
    if (isInsideDataFolder(path))
        return QStringLiteral("inside the data folder");
    // The number itself is dropped; only whether it can be read matters here.
    uint64_t frn = 0;
    if (!fileIdOf(path, frn))
        return QStringLiteral("its inode cannot be read");
    return {};
}

bool canOfferProtection(const QStringList& paths)
{
    if (paths.isEmpty())
        return false;
    for (const QString& path : paths) {
        if (!protectionRefusal(path).isEmpty())
            return false;
    }
    return true;
}
