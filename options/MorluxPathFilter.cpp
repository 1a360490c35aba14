/*
 * Decides whether a folder may join the held ones, and words the reason when it may not. The
 * candidate and the held folders both pass through resolvedFolder(), so links and ".." cannot make
 * one folder look like two. The tests run in a fixed order and the first that fails gives the
 * message.
 */
#include "options/MorluxPathFilter.h"

#include "foundation/DriveVolumeMap.h"
#include "foundation/PathHelpers.h"
#include "options/OptionsTexts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString resolvedFolder(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist.
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

bool MorluxPathFilter::accept(const QString& path) const
{
    return refusal(path).isEmpty();
}

QString MorluxPathFilter::refusal(const QString& path) const
{
    const QString folder = resolvedFolder(path);
    QStringList roots;
    listDrives(roots);
    if (!roots.contains(driveRoot(folder)))
        return QCoreApplication::translate("MorluxPathFilter", optionstext::kNotOnLocalDrive).arg(path);
    for (const QString& held : folders_) {
        // A folder that merely contains a held one passes: with /data/a held, /data is not under
        // it.
        if (!isUnder(held, folder))
            continue;
        // Each lies under the other only when both are the same folder.
        if (isUnder(folder, held))
            return QCoreApplication::translate("MorluxPathFilter", optionstext::kProtectedAlready).arg(path);
        return QCoreApplication::translate("MorluxPathFilter", optionstext::kInsideProtected).arg(path, held);
    }
    uint64_t frn = 0;
    if (!fileIdOf(folder, frn))
        return QCoreApplication::translate("MorluxPathFilter", optionstext::kCannotOpen).arg(path);
    return QString();
}

void MorluxPathFilter::add(const QString& path)
{
    folders_.append(resolvedFolder(path));
}
