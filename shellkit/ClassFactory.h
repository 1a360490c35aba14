#pragma once

#include "shellkit/ComTypes.h"
#include "shellkit/NSEItem.h"

#include <functional>


namespace platform {

// What every class factory of a module shares. A factory lives as long as the
// module (a static object), so its references do not delete it.
class StaticClassFactory : public IClassFactory {
public:
    explicit StaticClassFactory(const Guid& clsid) : clsid_(clsid) {}
    virtual ~StaticClassFactory() = default;

    HRESULT QueryInterface(const Guid& iid, void** out) override;
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT LockServer(bool lock) override;

    const Guid& clsid() const { return clsid_; }

protected:
    // The checks before an object is made; S_OK when one may be made.
    static HRESULT checkCreate(IUnknown* outer, void** out);

private:
    Guid clsid_;
};

// A module's class factory for one folder class.
class ClassFactory : public StaticClassFactory {
public:
    using Maker = std::function<Ref<CNSEFolder>()>;

    ClassFactory(const Guid& clsid, Maker maker) : StaticClassFactory(clsid), maker_(std::move(maker)) {}

    HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override;

    Ref<CNSEFolder> makeFolder() const { return maker_(); }

private:
    Maker maker_;
};

}  // namespace platform
