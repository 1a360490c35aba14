/*
 * Turns a volume id and an absolute path into an open folder descriptor plus a name, so that later
 * file work does not have to walk the path again. The lookup first finds the mount point of the
 * path, then takes the checked volume root from a cache or opens it, and walks the rest of the
 * path beneath that root. The free functions do the same with a cache that lasts for one call.
 * Separately, the attribute text and the recorded owner are turned into the mode, owner and time a
 * restored file gets.
 */
#include "restore_browser/RestorePlacement.h"

#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "platform/MountTable.h"
#include "restore_browser/NseRecords.h"

#include <cerrno>
#include <cstring>

namespace {

QString reason(const char* what)
{
    // errno is saved first, because building the strings may change it. For the same reason
    // callers must come here straight after the call that failed.
    const int saved = errno;
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(saved));
}

}  // namespace

std::optional<Placement> openPlacement(const QString& volid, const QString& path, bool makeFolders, QString& why)
{
    PlacementRoots roots;
    return roots.openPlacement(volid, path, makeFolders, why);
}

std::optional<Placement> openFolderPlacement(const QString& volid, const QString& path, bool* made, QString& why)
{
    PlacementRoots roots;
    return roots.openFolderPlacement(volid, path, made, why);
}

std::optional<std::string> PlacementRoots::relative(const QString& volid, const QString& path, int& rootFd,
                                                   QString& why)
{
    const std::string native = nativePath(path);
    const std::string mountPoint = platform::mountPointOf(native);
    // The key holds both volume and mount point, as one volume id can be asked for at several
    // places. A root that failed to open is stored too, with its reason, so later paths there fail
    // with the same text and no second attempt.
    auto found = roots_.find({volid, mountPoint});
    if (found == roots_.end()) {
        Root opened;
        const QString recordedRoot = recordedRootOf_ ? recordedRootOf_(volid) : QString();
        opened.root = openVolumeRoot(volid, QString::fromStdString(mountPoint), &opened.why, recordedRoot);
        found = roots_.emplace(std::make_pair(volid, mountPoint), std::move(opened)).first;
    }
    const Root& root = found->second;
    if (!root.root.valid()) {
        why = root.why;
        return std::nullopt;
    }
    std::optional<std::string> relative = root.root.relativePath(native);
    if (!relative)
        why = QStringLiteral("the path is not on its volume");
    // The descriptor still belongs to the cached root: callers must not close it, and it is good
    // only while this object lives.
    rootFd = root.root.fd();
    return relative;
}

std::optional<Placement> PlacementRoots::openPlacement(const QString& volid, const QString& path, bool makeFolders,
                                                       QString& why)
{
    int root = -1;
    const std::optional<std::string> relativePath = relative(volid, path, root, why);
    if (!relativePath)
        return std::nullopt;
    auto [parent, name] = platform::splitParent(*relativePath);
    if (name.empty()) {
        why = QStringLiteral("the path names no file");
        return std::nullopt;
    }
    platform::UniqueFd folder = makeFolders ? platform::makeFoldersBeneath(root, parent, 0755)
                                            : platform::openFolderBeneath(root, parent);
    if (!folder.valid()) {
        why = reason("cannot reach the destination folder safely");
        return std::nullopt;
    }
    return Placement{std::move(folder), name};
}

std::optional<Placement> PlacementRoots::openFolderPlacement(const QString& volid, const QString& path, bool* made,
                                                             QString& why)
{
    int root = -1;
    const std::optional<std::string> relativePath = relative(volid, path, root, why);
    if (!relativePath)
        return std::nullopt;
    platform::UniqueFd folder = platform::makeFoldersBeneath(root, *relativePath, 0755, made);
    if (!folder.valid()) {
        why = reason("cannot reach the folder safely");
        return std::nullopt;
    }
    return Placement{std::move(folder), std::string()};
}

std::optional<struct stat> PlacementRoots::existingEntry(const QString& volid, const QString& path)
{
    QString why;
    const std::optional<Placement> placement = openPlacement(volid, path, false, why);
    if (!placement)
        return std::nullopt;
    return platform::statBeneath(placement->folder.get(), placement->name);
}

mode_t RestoredLook::fileMode() const
{
    if (mode)
        return *mode & 07777;
    return readOnly ? mode_t(0444) : mode_t(0644);
}

RestoredLook restoredLook(const QString& attrs, const std::optional<RecordedOwner>& recorded)
{
    RestoredLook look;
    if (recorded) {
        look.mode = static_cast<mode_t>(recorded->mode & 07777);
        look.owner = platform::FileOwner{static_cast<uid_t>(recorded->uid), static_cast<gid_t>(recorded->gid)};
    }
    AttributeBlock block;
    // Attribute text that cannot be decoded is no error: the recorded mode and owner stand, and
    // the file keeps the time it was written.
    if (!decodeAttributes(attrs, block))
        return look;
    look.readOnly = (block.attributes & AttributeReadOnly) != 0;
    if (const std::optional<int64_t> seconds = fileTimeToUnix(block.writeTime)) {
        look.modifiedSeconds = *seconds;
        // The write time counts steps of 100 ns, so the remainder of 10000000 is the part below a
        // second: 12345678 leaves 2345678 steps, which is 234567800 ns.
        look.modifiedNanoseconds = static_cast<long>((block.writeTime % 10000000) * 100);
    }
    return look;
}
