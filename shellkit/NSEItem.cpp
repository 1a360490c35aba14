/*
 * Supplies the reference counting and default answers of shell items and folders, and the services
 * that hosts call on top of a module's overrides. Children point up to their parent through a Ref,
 * and the base folder keeps no list of them. That parent link carries both the search for the
 * host's site and the building of absolute id lists, so listChildren and itemFromId set it before
 * handing an item out. Ids go down the same chain in reverse: bindToIdList splits a list and lets
 * each folder rebuild the next item.
 */
#include "shellkit/NSEItem.h"

#include "shellkit/ItemIdFrame.h"
#include "shellkit/Registration.h"

using namespace platform;

CNSEItem::CNSEItem() { moduleObjectCreated(); }

CNSEItem::~CNSEItem() { moduleObjectDestroyed(); }

HRESULT CNSEItem::QueryInterface(const Guid& iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_INSEItem) {
        *out = this;
        // The caller receives a reference of its own and must release it.
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// The count starts at 0, so a new item must be referenced before anything releases it.
uint32_t CNSEItem::AddRef() { return ++references_; }

uint32_t CNSEItem::Release()
{
    // The result of the atomic decrement is kept in a local: exactly one caller sees 0, and
    // members may not be touched after the delete.
    const uint32_t left = --references_;
    if (left == 0)
        delete this;
    return left;
}

void CNSEItem::setParentFolder(CNSEFolder* parent) { parent_ = Ref<CNSEFolder>(parent); }

IShellSite* CNSEItem::site() const { return parent_ ? parent_->site() : nullptr; }

void CNSEItem::Serialize(ArchiveWriter&) const {}

QString CNSEItem::GetDisplayName(uint32_t) const { return GetName(); }

uint32_t CNSEItem::GetAttributes(uint32_t) { return 0; }

std::optional<Variant> CNSEItem::GetColumnValue(int, VarType) { return std::nullopt; }

std::optional<Thumbnail> CNSEItem::GetThumbnail(int, int) { return std::nullopt; }

bool CNSEItem::ExtractIcons(IconLocation&, IconLocation&) { return false; }

int CNSEItem::CompareTo(CNSEItem&, int) { return 0; }

bool CNSEItem::GetFileDescriptor(FileDescriptor&) { return false; }

QByteArray CNSEItem::itemId() const
{
    ArchiveWriter archive;
    Serialize(archive);
    return frameItemId(archive.bytes());
}

QByteArray CNSEItem::absoluteIdList() const
{
    std::vector<QByteArray> elements;
    // The walk goes upwards, so each id is put in front: for root, A, B it collects B, then A
    // before it. The root has no parent and adds no element, so its own list is just the
    // terminator.
    for (const CNSEItem* item = this; item && item->parentFolder(); item = item->parentFolder())
        elements.insert(elements.begin(), item->itemId());
    return joinItemIdList(elements);
}

HRESULT CNSEFolder::QueryInterface(const Guid& iid, void** out)
{
    // A null out skips both tests and is rejected by the base class.
    if (out && iid == IID_INSEFolder) {
        *out = this;
        AddRef();
        return S_OK;
    }
    if (out && iid == IID_IPersist) {
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    return CNSEItem::QueryInterface(iid, out);
}

// Only a folder without a parent uses its own site_; one set on a deeper folder is not consulted.
// The pointer is not owned.
IShellSite* CNSEFolder::site() const { return parentFolder() ? parentFolder()->site() : site_; }

void CNSEFolder::SetSite(IShellSite* site) { site_ = site; }

std::optional<ColumnInfo> CNSEFolder::GetColumnInfo(int) { return std::nullopt; }

bool CNSEFolder::EnumObjects(EnumRequest&) { return true; }

Ref<CNSEItem> CNSEFolder::ItemFromIdentity(ArchiveReader&) { return {}; }

void CNSEFolder::BuildItemMenu(Menu&, const Selection&) {}

bool CNSEFolder::Open(const Selection&) { return false; }

bool CNSEFolder::ExecuteVerb(const QString&, const Selection&) { return false; }

void CNSEFolder::PrepareDataObject(DataObject&, const Selection&) {}

void CNSEFolder::DescribeRegistration(std::vector<RegistrationRecord>&) {}

bool CNSEFolder::listChildren(uint32_t flags, std::vector<Ref<CNSEItem>>& children)
{
    EnumRequest request;
    request.flags = flags;
    const bool listed = EnumObjects(request);
    children.clear();
    // Items are passed on even when EnumObjects returned false, so the caller must look at the
    // result as well as the list. Null entries are dropped.
    for (Ref<CNSEItem>& item : request.items) {
        if (!item)
            continue;
        item->setParentFolder(this);
        children.push_back(std::move(item));
    }
    return listed;
}

std::vector<ColumnInfo> CNSEFolder::columns()
{
    std::vector<ColumnInfo> result;
    // The loop ends only at an empty answer, so an override of GetColumnInfo must return one at
    // some index.
    for (int index = 0;; ++index) {
        std::optional<ColumnInfo> column = GetColumnInfo(index);
        if (!column)
            return result;
        result.push_back(*column);
    }
}

Menu CNSEFolder::contextMenu(const Selection& selection)
{
    Menu menu;
    BuildItemMenu(menu, selection);
    menu.setDefaultVerb(QStringLiteral("Open"));
    return menu;
}

bool CNSEFolder::invokeVerb(const QString& verb, const Selection& selection)
{
    if (verb == QLatin1String("open"))
        return Open(selection);
    return ExecuteVerb(verb, selection);
}

bool CNSEFolder::copyToClipboard(const Selection& selection)
{
    auto data = std::make_shared<DataObject>();
    PrepareDataObject(*data, selection);
    for (const Ref<CNSEItem>& item : selection) {
        FileDescriptor descriptor;
        if (item && item->GetFileDescriptor(descriptor))
            data->addFile(descriptor, *item);
    }
    IShellSite* host = site();
    // The data object is handed over only when there is a site and at least one item gave a
    // descriptor; formats alone are not enough.
    return host && data->fileCount() > 0 && host->setClipboard(std::move(data));
}

Ref<CNSEItem> CNSEFolder::itemFromId(QByteArrayView element)
{
    const std::optional<QByteArrayView> payload = itemIdPayload(element);
    if (!payload)
        return {};
    // The payload still includes the zero padding, so ItemFromIdentity may find up to 3 bytes left
    // over after its own fields.
    ArchiveReader archive(*payload);
    Ref<CNSEItem> item = ItemFromIdentity(archive);
    if (item)
        item->setParentFolder(this);
    return item;
}

Ref<CNSEItem> CNSEFolder::bindToIdList(QByteArrayView list)
{
    const std::optional<std::vector<QByteArrayView>> elements = splitItemIdList(list);
    if (!elements)
        return {};
    // An empty list returns this folder. For A, B the walk goes from here to A to B, where A must
    // be a folder but B need not be.
    Ref<CNSEItem> current(this);
    for (const QByteArrayView element : *elements) {
        if (!current->isFolder())
            return {};
        // The cast relies on isFolder() being true only for classes derived from CNSEFolder.
        current = static_cast<CNSEFolder*>(current.get())->itemFromId(element);
        if (!current)
            return {};
    }
    return current;
}
