/*
 * Answers interface queries and object creation for factories that are static objects. Their
 * reference counts are fixed, so handing one out needs no AddRef.
 */
#include "shellkit/ClassFactory.h"

#include "shellkit/NSEItem.h"

namespace platform {

HRESULT StaticClassFactory::QueryInterface(const Guid& iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT StaticClassFactory::checkCreate(IUnknown* outer, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // The out pointer is already null here, so a refused caller finds no stale object in it.
    return outer ? CLASS_E_NOAGGREGATION : S_OK;
}

HRESULT StaticClassFactory::LockServer(bool lock)
{
    // Counted for the whole module, not for this factory.
    moduleLock(lock);
    return S_OK;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const Guid& iid, void** out)
{
    if (const HRESULT checked = checkCreate(outer, out); checked != S_OK)
        return checked;
    // The local reference keeps the new object alive during the query and is dropped on return.
    const Ref<CNSEFolder> folder = maker_();
    if (!folder)
        return E_OUTOFMEMORY;
    return folder->QueryInterface(iid, out);
}

}  // namespace platform
