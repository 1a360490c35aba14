#pragma once

#include "shellkit/ClassFactory.h"
#include "shellkit/ComTypes.h"
#include "shellkit/Menu.h"
#include "shellkit/ShellTypes.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class QDialog;

namespace platform {

// The kit's context-menu interface.
inline constexpr Guid IID_IContextMenuExtension{0x8D3E41A9, 0x2C5B, 0x4E19, {0x9A, 0x60, 0x17, 0xB4, 0xC2, 0x5E, 0x83, 0xD1}};

// What a host offers the context-menu extensions it loads: the window the
// menu was opened from, and modal dialogs over it.
class IContextMenuSite {
public:
    virtual ~IContextMenuSite() = default;
    virtual WindowHandle ownerWindow() = 0;
    // Shows the dialog modally and gives its result; a host without windows
    // reports what the dialog says instead and gives its rejection.
    virtual int runModal(QDialog& dialog) = 0;
};

}  // namespace platform

// What a context-menu extension asks the kit to register: the handler's name
// under each target's ContextMenuHandlers key, and the targets, each a key
// below the classes root ("Directory", "CLSID\{...}").
struct ContextMenuRegistration {
    QString handlerName;
    QStringList targets;
};

// The base of a context-menu extension. The host hands over the selected
// file-system paths (none on a namespace root) and its site; the kit then
// builds the menu through BuildMenu and runs a chosen entry through
// RunMenuCommand. Only an entry the menu offers enabled can be run, as a
// grayed entry cannot be chosen in a file manager.
class CContextMenuExtension : public platform::IUnknown {
public:
    CContextMenuExtension();
    CContextMenuExtension(const CContextMenuExtension&) = delete;
    CContextMenuExtension& operator=(const CContextMenuExtension&) = delete;

    platform::HRESULT QueryInterface(const platform::Guid& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // The operations an extension overrides, in their slot order.
    virtual bool RunMenuCommand(const platform::Menu::Entry& item) = 0;
    virtual void BuildMenu(platform::Menu& menu) = 0;
    virtual void DescribeRegistration(ContextMenuRegistration& registration) = 0;
    virtual platform::Guid GetClassId() = 0;

    // The kit's own services that hosts call.
    virtual void Initialize(const QStringList& selectedPaths, platform::IContextMenuSite* site);
    virtual platform::Menu menu();
    // False when the menu has no enabled entry with this verb, or its
    // command reports failure.
    virtual bool invokeVerb(const QString& verb);

    const QStringList& selectedPaths() const { return selectedPaths_; }
    platform::IContextMenuSite* site() const { return site_; }

protected:
    ~CContextMenuExtension() override;

private:
    std::atomic<uint32_t> references_{0};
    QStringList selectedPaths_;
    platform::IContextMenuSite* site_ = nullptr;
};

namespace platform {

// A module's class factory for one context-menu extension class.
class ContextMenuClassFactory : public StaticClassFactory {
public:
    using Maker = std::function<Ref<CContextMenuExtension>()>;

    ContextMenuClassFactory(const Guid& clsid, Maker maker) : StaticClassFactory(clsid), maker_(std::move(maker)) {}

    HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override;

private:
    Maker maker_;
};

}  // namespace platform
