#include "restore_browser/CMorluxFileItem.h"

#include "restore_browser/NSEItemId.h"

using namespace platform;

CMorluxFileItem::CMorluxFileItem(int64_t fileId, const QString& name, const QString& volid)
    : fileId_(fileId), name_(name), volid_(volid)
{
}

void CMorluxFileItem::Serialize(ArchiveWriter& archive) const
{
    NSEItemId{NSEItemId::FileVersion, name_, fileId_, volid_}.write(archive);
}

uint32_t CMorluxFileItem::GetAttributes(uint32_t)
{
    // Without the version's home path the item shows as missing on disk.
    return SFGAO_CANCOPY | SFGAO_GHOSTED;
}

int CMorluxFileItem::CompareTo(CNSEItem& other, int)
{
    // Files sort after every folder.
    return other.isFolder() ? 1 : 0;
}
