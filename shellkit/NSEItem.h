#pragma once

#include "shellkit/ComTypes.h"
#include "shellkit/DataObject.h"
#include "shellkit/ItemIdArchive.h"
#include "shellkit/Menu.h"
#include "shellkit/ShellSite.h"
#include "shellkit/ShellTypes.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class CNSEFolder;
struct RegistrationRecord;

using Selection = std::vector<platform::Ref<CNSEItem>>;

// The base of every item a shell module shows. Hosts reach items only through
// these virtual operations, so each object's code runs in the module that
// made it; a module overrides what it needs and keeps the defaults otherwise.
class CNSEItem : public platform::IUnknown {
public:
    CNSEItem();
    CNSEItem(const CNSEItem&) = delete;
    CNSEItem& operator=(const CNSEItem&) = delete;

    platform::HRESULT QueryInterface(const platform::Guid& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    virtual bool isFolder() const { return false; }
    CNSEFolder* parentFolder() const { return parent_.get(); }
    void setParentFolder(CNSEFolder* parent);
    // The host's site, from the root of this item's folder chain.
    virtual platform::IShellSite* site() const;

    // Writes the payload of this item's id; the kit frames it.
    virtual void Serialize(platform::ArchiveWriter& archive) const;
    virtual QString GetName() const = 0;
    virtual QString GetDisplayName(uint32_t flags) const;
    virtual uint32_t GetAttributes(uint32_t requested);
    virtual bool IsValid() const { return true; }
    virtual std::optional<platform::Variant> GetColumnValue(int column, platform::VarType requested);
    virtual QString GetInfoTip() { return {}; }
    virtual std::optional<platform::Thumbnail> GetThumbnail(int width, int height);
    virtual std::optional<platform::IconLocation> GetIconLocation() { return std::nullopt; }
    // Small and large icons when the item supplies its own.
    virtual bool ExtractIcons(platform::IconLocation& small, platform::IconLocation& large);
    virtual std::vector<int> GetTileInfoColumns() { return {}; }
    virtual std::vector<int> GetPropListColumns() { return {}; }
    virtual std::vector<int> GetPreviewDetailsColumns() { return {}; }
    virtual int CompareTo(CNSEItem& other, int column);
    virtual std::optional<uint32_t> GetOverlayIcon() { return std::nullopt; }
    virtual bool GetFileDescriptor(platform::FileDescriptor& descriptor);
    virtual std::unique_ptr<platform::IItemStream> GetStream() { return nullptr; }

    // This item's framed id element; empty when the payload is too long.
    virtual QByteArray itemId() const;
    // The id list from the module's root down to this item.
    virtual QByteArray absoluteIdList() const;

protected:
    ~CNSEItem() override;

private:
    std::atomic<uint32_t> references_{0};
    platform::Ref<CNSEFolder> parent_;
};

struct EnumRequest {
    uint32_t flags = platform::SHCONTF_FOLDERS | platform::SHCONTF_NONFOLDERS;
    std::vector<platform::Ref<CNSEItem>> items;
};

// A folder: adds listing, columns, commands, the rebuilding of children from
// their ids, and registration. The operations in the second group are the
// kit's own services that hosts call.
class CNSEFolder : public CNSEItem {
public:
    platform::HRESULT QueryInterface(const platform::Guid& iid, void** out) override;
    bool isFolder() const override { return true; }
    platform::IShellSite* site() const override;

    virtual std::optional<platform::ColumnInfo> GetColumnInfo(int index);
    virtual bool EnumObjects(EnumRequest& request);
    // A child from the loading archive over its id's payload, or null.
    virtual platform::Ref<CNSEItem> ItemFromIdentity(platform::ArchiveReader& archive);
    virtual void BuildItemMenu(platform::Menu& menu, const Selection& selection);
    virtual bool Open(const Selection& selection);
    virtual bool ExecuteVerb(const QString& verb, const Selection& selection);
    virtual void PrepareDataObject(platform::DataObject& data, const Selection& selection);
    virtual platform::Guid GetRegistrationClsid() { return {}; }
    virtual void DescribeRegistration(std::vector<RegistrationRecord>& records);
    virtual platform::Guid GetClassId() { return {}; }

    // The root takes the host's site; the other folders use their root's.
    virtual void SetSite(platform::IShellSite* site);
    // Lists the children with their parent set; false when the folder refused.
    virtual bool listChildren(uint32_t flags, std::vector<platform::Ref<CNSEItem>>& children);
    // Every column from index 0 up to the first the folder does not have.
    virtual std::vector<platform::ColumnInfo> columns();
    // The menu for a selection; the default entry is "open" when present.
    virtual platform::Menu contextMenu(const Selection& selection);
    // "open" runs Open, every other verb ExecuteVerb.
    virtual bool invokeVerb(const QString& verb, const Selection& selection);
    // The kit's copy: a data object with each item's description, handed to
    // the host's clipboard.
    virtual bool copyToClipboard(const Selection& selection);
    // Rebuilds a child from one id element (with its header), or null.
    virtual platform::Ref<CNSEItem> itemFromId(QByteArrayView element);
    // Walks a relative id list down from this folder; null when any step fails.
    virtual platform::Ref<CNSEItem> bindToIdList(QByteArrayView list);

private:
    platform::IShellSite* site_ = nullptr;
};
