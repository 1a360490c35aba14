#pragma once

#include "platform/shellkit/ComTypes.h"
#include "platform/shellkit/NSEItem.h"

#include <functional>


namespace platform {

// A module's class factory for one folder class. It lives as long as the
// module (a static object), so its references do not delete it.
class ClassFactory : public IClassFactory {
public:
    using Maker = std::function<Ref<CNSEFolder>()>;

    ClassFactory(const Guid& clsid, Maker maker) : clsid_(clsid), maker_(std::move(maker)) {}
    virtual ~ClassFactory() = default;

    HRESULT QueryInterface(const Guid& iid, void** out) override;
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override;
    HRESULT LockServer(bool lock) override;

    const Guid& clsid() const { return clsid_; }
    Ref<CNSEFolder> makeFolder() const { return maker_(); }

private:
    Guid clsid_;
    Maker maker_;
};

}  // namespace platform
