#include "options/MorluxPathFilter.h"

#include "foundation/DriveVolumeMap.h"
#include "foundation/PathHelpers.h"

#include <QDir>
#include <QFileInfo>

QString resolvedFolder(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

bool MorluxPathFilter::accept(const QString& path) const
{
    const QString folder = resolvedFolder(path);
    QStringList roots;
    listDrives(roots);
    if (!roots.contains(driveRoot(folder)))
        return false;
    for (const QString& held : folders_) {
        if (isUnder(held, folder))
            return false;
    }
    uint64_t frn = 0;
    return fileIdOf(folder, frn);
}

void MorluxPathFilter::add(const QString& path)
{
    folders_.append(resolvedFolder(path));
}
