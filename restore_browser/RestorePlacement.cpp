#include "restore_browser/RestorePlacement.h"

#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "platform/MountTable.h"
#include "restore_browser/NseRecords.h"

#include <cerrno>
#include <cstring>

namespace {

std::optional<std::string> relativeOnVolume(const QString& volid, const QString& path, platform::VolumeRoot& root,
                                            QString& why)
{
    const std::string native = nativePath(path);
    root = openVolumeRoot(volid, QString::fromStdString(platform::mountPointOf(native)), &why);
    if (!root.valid())
        return std::nullopt;
    std::optional<std::string> relative = root.relativePath(native);
    if (!relative)
        why = QStringLiteral("the path is not on its volume");
    return relative;
}

QString reason(const char* what)
{
    const int saved = errno;
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(saved));
}

}  // namespace

std::optional<Placement> openPlacement(const QString& volid, const QString& path, bool makeFolders, QString& why)
{
    platform::VolumeRoot root;
    const std::optional<std::string> relative = relativeOnVolume(volid, path, root, why);
    if (!relative)
        return std::nullopt;
    auto [parent, name] = platform::splitParent(*relative);
    if (name.empty()) {
        why = QStringLiteral("the path names no file");
        return std::nullopt;
    }
    platform::UniqueFd folder = makeFolders ? platform::makeFoldersBeneath(root.fd(), parent, 0755)
                                            : platform::openFolderBeneath(root.fd(), parent);
    if (!folder.valid()) {
        why = reason("cannot reach the destination folder safely");
        return std::nullopt;
    }
    return Placement{std::move(folder), name};
}

std::optional<Placement> openFolderPlacement(const QString& volid, const QString& path, bool* made, QString& why)
{
    platform::VolumeRoot root;
    const std::optional<std::string> relative = relativeOnVolume(volid, path, root, why);
    if (!relative)
        return std::nullopt;
    platform::UniqueFd folder = platform::makeFoldersBeneath(root.fd(), *relative, 0755, made);
    if (!folder.valid()) {
        why = reason("cannot reach the folder safely");
        return std::nullopt;
    }
    return Placement{std::move(folder), std::string()};
}

mode_t RestoredLook::fileMode() const
{
    if (mode)
        return *mode & 07777;
    return readOnly ? mode_t(0444) : mode_t(0644);
}

RestoredLook restoredLook(const QString& attrs)
{
    RestoredLook look;
    AttributeBlock block;
    if (!decodeAttributes(attrs, block))
        return look;
    look.readOnly = (block.attributes & AttributeReadOnly) != 0;
    if (const std::optional<int64_t> seconds = fileTimeToUnix(block.writeTime)) {
        look.modifiedSeconds = *seconds;
        look.modifiedNanoseconds = static_cast<long>((block.writeTime % 10000000) * 100);
    }
    return look;
}
