#include "context_menu/CMorluxCtxMenuExtFactory.h"
#include "foundation/ServiceLog.h"

#define MORLUX_EXPORT extern "C" __attribute__((visibility("default")))

using namespace platform;

namespace {

// Nothing may be thrown into the host.
template <class Body>
HRESULT guarded(const char* operation, Body body)
{
    try {
        return body();
    } catch (...) {
        ServiceLog::instance().write(QStringLiteral("MorluxCtxMenuExt %1: unexpected failure").arg(operation));
        return E_FAIL;
    }
}

}  // namespace

MORLUX_EXPORT HRESULT DllGetClassObject(const Guid& clsid, const Guid& iid, void** out)
{
    return guarded("DllGetClassObject", [&] {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        CMorluxCtxMenuExtFactory& factory = CMorluxCtxMenuExtFactory::instance();
        if (!(clsid == factory.clsid()))
            return CLASS_E_CLASSNOTAVAILABLE;
        return factory.QueryInterface(iid, out);
    });
}

MORLUX_EXPORT HRESULT DllCanUnloadNow()
{
    return moduleCanUnload() ? S_OK : S_FALSE;
}

MORLUX_EXPORT HRESULT DllRegisterServer()
{
    return guarded("DllRegisterServer",
                   [] { return CMorluxCtxMenuExtFactory::instance().UpdateRegistry(true) ? S_OK : SELFREG_E_CLASS; });
}

MORLUX_EXPORT HRESULT DllUnregisterServer()
{
    return guarded("DllUnregisterServer",
                   [] { return CMorluxCtxMenuExtFactory::instance().UpdateRegistry(false) ? S_OK : SELFREG_E_CLASS; });
}
