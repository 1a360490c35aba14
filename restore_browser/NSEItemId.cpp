/*
 * Turns an item's identity into bytes and back. write and read go through the fields in the same
 * order, so a change to one must be made in the other; payload and element build on write, while
 * fromElement takes the frame off and hands the rest to read.
 */
#include "restore_browser/NSEItemId.h"

#include "foundation/VolumeHelpers.h"
#include "shellkit/ItemIdFrame.h"

void NSEItemId::write(platform::ArchiveWriter& archive) const
{
    archive.writeByte(kVersion);
    archive.writeByte(kind);
    archive.writeString(name);
    archive.writeInt64(id);
    archive.writeString(volid);
}

std::optional<NSEItemId> NSEItemId::read(platform::ArchiveReader& archive)
{
    uint8_t version = 0;
    uint8_t kind = 0;
    NSEItemId item;
    if (!archive.readByte(version) || version != kVersion)
        return std::nullopt;
    // The kind is checked as a plain byte, before the cast, so that the enum only takes declared
    // values.
    if (!archive.readByte(kind) || (kind != Folder && kind != FileVersion))
        return std::nullopt;
    item.kind = static_cast<Kind>(kind);
    if (!archive.readString(item.name) || !archive.readInt64(item.id) || !archive.readString(item.volid))
        return std::nullopt;
    if (!isVolumeId(item.volid))
        return std::nullopt;
    return item;
}

QByteArray NSEItemId::payload() const
{
    platform::ArchiveWriter archive;
    write(archive);
    return archive.bytes();
}

QByteArray NSEItemId::element() const { return platform::frameItemId(payload()); }

std::optional<NSEItemId> NSEItemId::fromElement(QByteArrayView element)
{
    // The payload is a view, so the caller's element must outlive the reading.
    const std::optional<QByteArrayView> payload = platform::itemIdPayload(element);
    if (!payload)
        return std::nullopt;
    platform::ArchiveReader archive(*payload);
    return read(archive);
}
