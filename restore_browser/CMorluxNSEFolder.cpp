#include "restore_browser/CMorluxNSEFolder.h"

#include "foundation/ProgramFolder.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/NSEItemId.h"

using namespace platform;

namespace {

// The shell's summary-information property set.
constexpr Guid kStorageFormatId{0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}};

}  // namespace

CMorluxNSEFolder::CMorluxNSEFolder(int64_t id, const QString& name, const QString& volid)
    : id_(id), name_(name), volid_(volid)
{
}

bool CMorluxNSEFolder::isVolumeFolder() const { return name_.size() >= 4 && name_.endsWith(QLatin1String(":)")); }

void CMorluxNSEFolder::Serialize(ArchiveWriter& archive) const
{
    NSEItemId{NSEItemId::Folder, name_, id_, volid_}.write(archive);
}

QString CMorluxNSEFolder::GetDisplayName(uint32_t) const { return GetName(); }

uint32_t CMorluxNSEFolder::GetAttributes(uint32_t requested)
{
    // Ghosting for folders missing on disk comes with catalog access.
    uint32_t attributes = SFGAO_FOLDER | SFGAO_BROWSABLE | SFGAO_ISSLOW | SFGAO_CANLINK;
    if (id_ > 0)
        attributes |= SFGAO_CANCOPY;
    if (requested & SFGAO_HASSUBFOLDER)
        attributes |= SFGAO_HASSUBFOLDER;
    return attributes;
}

std::optional<ColumnInfo> CMorluxNSEFolder::GetColumnInfo(int index)
{
    struct Column {
        const char* title;
        uint32_t propertyId;
        int width;
        ColumnGrouping grouping;
    };
    static constexpr Column kColumns[] = {
        {"Name", 10, 35, ColumnGrouping::ByValue},
        {"Size", 12, 10, ColumnGrouping::ByValue},
        {"Type", 4, 10, ColumnGrouping::ByCategorizer},
        {"Date Modified", 14, 20, ColumnGrouping::ByValue},
        {"Last Protected", 16, 20, ColumnGrouping::ByValue},
    };
    if (index < 0 || index >= static_cast<int>(std::size(kColumns)))
        return std::nullopt;
    const Column& column = kColumns[index];
    return ColumnInfo{QString::fromLatin1(column.title), PropertyKey{kStorageFormatId, column.propertyId}, column.width,
                      column.grouping, true};
}

bool CMorluxNSEFolder::EnumObjects(EnumRequest&)
{
    // Volumes, directories and versions are listed once catalog access exists;
    // until then every folder, the root included, is empty.
    return true;
}

Ref<CNSEItem> CMorluxNSEFolder::ItemFromIdentity(ArchiveReader& archive)
{
    const std::optional<NSEItemId> identity = NSEItemId::read(archive);
    if (!identity)
        return {};
    if (identity->kind == NSEItemId::Folder)
        return makeRef<CMorluxNSEFolder>(identity->id, identity->name, identity->volid);
    return makeRef<CMorluxFileItem>(identity->id, identity->name, identity->volid);
}

void CMorluxNSEFolder::DescribeRegistration(std::vector<RegistrationRecord>& records)
{
    RegistrationRecord record;
    record.attributes = kRootRegistrationAttributes;
    record.name = QString::fromLatin1(kRootFolderName);
    record.infoTip = QString::fromLatin1(kRootFolderName);
    record.iconFile = exeFolder() + QStringLiteral("MorluxSvc");
    record.iconIndex = 0;
    record.location = NamespaceLocation::MyComputer;
    record.perUser = false;
    records.push_back(record);
}
