/*
 * Declares the folder object behind the whole browser tree, together with the constants under
 * which its root is registered. One class serves every level, and the id and volid tell the levels
 * apart. The shell kit calls the overrides; most of them look up their answer through the id and
 * volid when called, so the object itself keeps almost no state.
 */
#pragma once

#include "shellkit/NSEItem.h"
#include "shellkit/Registration.h"

#include <QString>

#include <cstdint>

// {4E2B7C10-5A3D-4F81-9C26-3D8B1E07A5F4}
inline constexpr platform::Guid CLSID_RootFolder{
    0x4E2B7C10, 0x5A3D, 0x4F81, {0x9C, 0x26, 0x3D, 0x8B, 0x1E, 0x07, 0xA5, 0xF4}};
// Used both to register and to unregister the class, so changing it would leave entries made under
// the old text behind.
inline constexpr const char* kRootFolderProgId = "MorluxNSE.RootFolder";
inline constexpr const char* kRootFolderName = "Morlux Tarvik";
// Copied unchanged into the root's registration record; GetAttributes does not use it.
inline constexpr uint32_t kRootRegistrationAttributes = 0xA8040004;

// Every folder of the browser: the root (id 0, no name, no volid), a volume
// or a directory entry of the catalog.
class CMorluxNSEFolder : public CNSEFolder {
public:
    // Leaves id 0 and an empty volid, which is how the class factory makes the root.
    CMorluxNSEFolder() = default;
    CMorluxNSEFolder(int64_t id, const QString& name, const QString& volid);

    int64_t id() const { return id_; }
    QString volid() const { return volid_; }
    // Both parts are needed: an object with id 0 but a volid is not the root.
    bool isRoot() const { return id_ == 0 && volid_.isEmpty(); }
    // A volume folder is named "Label (/mount/point)".
    bool isVolumeFolder() const;

    void Serialize(platform::ArchiveWriter& archive) const override;
    QString GetName() const override { return name_; }
    QString GetDisplayName(uint32_t flags) const override;
    uint32_t GetAttributes(uint32_t requested) override;
    // The root stays valid even during refreshView, which clears valid_ for a moment.
    bool IsValid() const override { return isRoot() || valid_; }
    std::optional<platform::Variant> GetColumnValue(int column, platform::VarType requested) override;
    QString GetInfoTip() override;
    std::optional<platform::IconLocation> GetIconLocation() override;
    int CompareTo(CNSEItem& other, int column) override;
    bool GetFileDescriptor(platform::FileDescriptor& descriptor) override;
    void PrepareDataObject(platform::DataObject& data, const Selection& selection) override;
    void BuildItemMenu(platform::Menu& menu, const Selection& selection) override;
    bool Open(const Selection& selection) override;
    bool ExecuteVerb(const QString& verb, const Selection& selection) override;
    std::optional<platform::ColumnInfo> GetColumnInfo(int index) override;
    // Type and Date Modified, by their positions in the GetColumnInfo table.
    std::vector<int> GetTileInfoColumns() override { return {2, 3}; }
    std::vector<int> GetPreviewDetailsColumns() override { return {0, 1, 2, 3}; }
    bool EnumObjects(EnumRequest& request) override;
    platform::Ref<CNSEItem> ItemFromIdentity(platform::ArchiveReader& archive) override;
    platform::Guid GetRegistrationClsid() override { return CLSID_RootFolder; }
    void DescribeRegistration(std::vector<RegistrationRecord>& records) override;
    platform::Guid GetClassId() override { return CLSID_RootFolder; }

    // The folder's home path ("/" for the root); empty when unknown.
    QString homePath() const;
    void refreshView();

private:
    // Looked up together with volid_ in the catalog; neither is used alone there.
    int64_t id_ = 0;
    QString name_;
    QString volid_;
    // False only while refreshView is notifying the host.
    bool valid_ = true;
};
