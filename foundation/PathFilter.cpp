#include "foundation/PathFilter.h"

#include "foundation/DataFolder.h"
#include "foundation/HomeCacheFolders.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "platform/MachineRoot.h"
#include "platform/MountTable.h"
#include "platform/VolumeSnapshots.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <optional>
#include <vector>

namespace {

const QString kJunkFragments[] = {
    QStringLiteral("/cookies"),
    QStringLiteral("/firefox/profiles"),
    QStringLiteral("/nethood"),
    QStringLiteral("/.netbeans"),
    QStringLiteral("/temporary internet files"),
    QStringLiteral("/google/google desktop"),
    QStringLiteral("/appdata/local/temp/"),
};

// The hidden folder of our snapshots at the root of the path's volume.
bool isInSnapshotFolder(const QString& path)
{
    static const QString kFolder = QLatin1Char('/') + QLatin1String(platform::kSnapshotFolderName);
    if (!path.contains(kFolder))
        return false;
    QString mount = QString::fromStdString(platform::mountPointOf(path.toStdString()));
    if (mount.endsWith(QLatin1Char('/')))
        mount.chop(1);
    return isUnderPath(mount + kFolder, path);
}

// Areas that are never backed up, even inside a protected folder: the
// system's own data folder, the kernel's and the runtime's file systems, the
// file-system check's lost+found folders and our own snapshots.
bool isNeverProtected(const QString& path)
{
    if (path.contains(QLatin1String("/lost+found/")) || path.endsWith(QLatin1String("/lost+found")))
        return true;
    if (isInSnapshotFolder(path))
        return true;
    static const char* const kSystemAreas[] = {"/proc", "/sys", "/dev", "/run"};
    for (const char* area : kSystemAreas) {
        if (isUnderPath(QString::fromStdString(platform::systemPath(area)), path))
            return true;
    }
    try {
        return isUnderPath(withoutTrailingSlash(dataFolder()), path);
    } catch (const MorluxException&) {
        return false;
    }
}

}  // namespace

PathFilter& PathFilter::instance()
{
    static PathFilter filter;
    return filter;
}

bool PathFilter::accept(const QString& path)
{
    if (isNeverProtected(path))
        return false;
    // The tests stat the path's folders, so they run on copies, outside the
    // lock: every store job asks, and none should wait for another's stats.
    QSet<QString> folders;
    QString profileRoot;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        folders = folders_;
        profileRoot = profileRoot_;
    }
    for (const QString& folder : folders) {
        if (isUnder(folder, path))
            return !isJunkPathIn(profileRoot, path);
    }
    return false;
}

bool PathFilter::isJunkPath(const QString& path)
{
    return isJunkPathIn(profileRoot(), path);
}

bool PathFilter::isJunkPathIn(const QString& profileRoot, const QString& path)
{
    if (profileRoot.isEmpty())
        return false;
    const std::optional<QString> inHomes = pathInside(profileRoot, path);
    if (!inHomes)
        return false;
    const QString lower = path.toLower();
    for (const QString& fragment : kJunkFragments) {
        if (lower.contains(fragment))
            return true;
    }
    return isInHomeCacheFolder(*inHomes);
}

void PathFilter::computeProfileRoot()
{
    try {
        // The folder that holds the home folders is the profile root itself.
        profileRoot_ = getKnownDir();
    } catch (const MorluxException&) {
        // The profile root stays as it was.
    }
}

QStringList PathFilter::defaultFolders()
{
    std::lock_guard<std::mutex> guard(mutex_);
    computeProfileRoot();
    return {};
}

void PathFilter::initDefaultFolders(QSqlDatabase& /*database*/)
{
    // No folder is protected by default; this only learns the profile root.
    defaultFolders();
}

bool PathFilter::reload(QSqlDatabase& database)
{
    std::vector<std::pair<QString, QString>> rows;
    {
        QSqlQuery query(database);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT volid, path FROM dir_includes WHERE selected='y'")))
            return false;
        while (query.next())
            rows.emplace_back(query.value(0).toString(), query.value(1).toString());
        const bool failed = query.lastError().type() != QSqlError::NoError;
        query.finish();
        if (failed)
            return false;
    }
    QSet<QString> folders;
    for (const auto& [volid, path] : rows) {
        const QString root = driveOfVolumeId(volid);
        if (!root.isEmpty())
            folders.insert(driveLetter(root) + path);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    folders_.swap(folders);
    computeProfileRoot();
    return true;
}

QSet<QString> PathFilter::folders() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return folders_;
}

QString PathFilter::profileRoot() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return profileRoot_;
}
