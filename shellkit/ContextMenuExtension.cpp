/*
 * Gives context-menu extensions their reference counting, menu building and command running, plus
 * the factory that creates them. Each extension counts as a live module object from constructor to
 * destructor, which keeps moduleCanUnload false meanwhile.
 */
#include "shellkit/ContextMenuExtension.h"

using namespace platform;

CContextMenuExtension::CContextMenuExtension() { moduleObjectCreated(); }

CContextMenuExtension::~CContextMenuExtension() { moduleObjectDestroyed(); }

HRESULT CContextMenuExtension::QueryInterface(const Guid& iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IContextMenuExtension) {
        *out = this;
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

uint32_t CContextMenuExtension::AddRef() { return ++references_; }

uint32_t CContextMenuExtension::Release()
{
    // Kept in a local, because no member may be read once the object has deleted itself.
    const uint32_t left = --references_;
    if (left == 0)
        delete this;
    return left;
}

void CContextMenuExtension::Initialize(const QStringList& selectedPaths, IContextMenuSite* site)
{
    selectedPaths_ = selectedPaths;
    // Only the pointer is kept, so the site must outlive its use by the extension.
    site_ = site;
}

Menu CContextMenuExtension::menu()
{
    Menu built;
    BuildMenu(built);
    return built;
}

bool CContextMenuExtension::invokeVerb(const QString& verb)
{
    // Built afresh, so the enabled state is that of this moment. The entry points into this menu,
    // which therefore has to live until the command returns.
    const Menu built = menu();
    const Menu::Entry* entry = built.find(verb);
    if (!entry || entry->isSeparator() || !entry->enabled)
        return false;
    return RunMenuCommand(*entry);
}

namespace platform {

HRESULT ContextMenuClassFactory::CreateInstance(IUnknown* outer, const Guid& iid, void** out)
{
    if (const HRESULT checked = checkCreate(outer, out); checked != S_OK)
        return checked;
    const Ref<CContextMenuExtension> extension = maker_();
    if (!extension)
        return E_OUTOFMEMORY;
    return extension->QueryInterface(iid, out);
}

}  // namespace platform
