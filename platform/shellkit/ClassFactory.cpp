/*
 * Creates folder objects on request: CreateInstance calls maker_ for a new folder and asks that
 * folder for the wanted interface, so an unsupported interface fails there.
 */
#include "platform/shellkit/ClassFactory.h"

#include "platform/shellkit/NSEItem.h"

namespace platform {

HRESULT ClassFactory::QueryInterface(const Guid& iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *out = static_cast<IClassFactory*>(this);
        // No AddRef comes first, because this class's AddRef and Release only return constants.
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const Guid& iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    const Ref<CNSEFolder> folder = maker_();
    if (!folder)
        return E_OUTOFMEMORY;
    return folder->QueryInterface(iid, out);
}

HRESULT ClassFactory::LockServer(bool lock)
{
    moduleLock(lock);
    return S_OK;
}

}  // namespace platform
