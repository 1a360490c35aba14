/*
 * Connects the C entry points of a shell module to its factory class. The macro defines the
 * exported functions, which pass the factory type and the log function to the templates; these do
 * the work inside guarded, so that an exception becomes a result code. DllCanUnloadNow is the
 * exception: it asks moduleCanUnload directly and uses neither factory nor log. Use the macro once
 * per module, at global scope.
 */
#pragma once

#include "shellkit/ComTypes.h"

// The four entry points every shell module exports, written once. A module
// names its class factory (a singleton with instance(), clsid(),
// QueryInterface and UpdateRegistry) and a function that logs a failure which
// must not be thrown into the host:
//
//   MORLUX_SHELL_MODULE_EXPORTS(CMyFactory, logFailure)

namespace platform::module_entry {

using FailureLog = void (*)(const char* operation);

// Runs body and returns its result; whatever it throws is logged by operation name and becomes
// E_FAIL. The log call is made inside the handler, so log must not throw itself.
template <class Body>
HRESULT guarded(const char* operation, FailureLog log, Body body)
{
    try {
        return body();
    } catch (...) {
        log(operation);
        return E_FAIL;
    }
}

template <class Factory>
HRESULT getClassObject(const Guid& clsid, const Guid& iid, void** out, FailureLog log)
{
    // Factory::instance() is called within the guarded body, so an exception from building the
    // singleton is caught as well. The output is cleared before the class id is compared, which
    // leaves the caller with null when the class is not this module's.
    return guarded("DllGetClassObject", log, [&] {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        Factory& factory = Factory::instance();
        if (!(clsid == factory.clsid()))
            return CLASS_E_CLASSNOTAVAILABLE;
        return factory.QueryInterface(iid, out);
    });
}

template <class Factory>
HRESULT updateRegistry(bool add, FailureLog log)
{
    // A false from UpdateRegistry gives SELFREG_E_CLASS for adding and removing alike, while an
    // exception gives E_FAIL.
    return guarded(add ? "DllRegisterServer" : "DllUnregisterServer", log,
                   [&] { return Factory::instance().UpdateRegistry(add) ? S_OK : SELFREG_E_CLASS; });
}

}  // namespace platform::module_entry

// Default visibility keeps these functions exported when the module is built with hidden symbols,
// and extern "C" keeps their names unmangled for lookup by name.
#define MORLUX_SHELL_MODULE_EXPORTS(Factory, logFailure)                                                         \
    extern "C" __attribute__((visibility("default"))) platform::HRESULT DllGetClassObject(                      \
        const platform::Guid& clsid, const platform::Guid& iid, void** out)                                    \
    {                                                                                                          \
        return platform::module_entry::getClassObject<Factory>(clsid, iid, out, logFailure);                   \
    }                                                                                                          \
    extern "C" __attribute__((visibility("default"))) platform::HRESULT DllCanUnloadNow()                      \
    {                                                                                                          \
        return platform::moduleCanUnload() ? platform::S_OK : platform::S_FALSE;                               \
    }                                                                                                          \
    extern "C" __attribute__((visibility("default"))) platform::HRESULT DllRegisterServer()                    \
    {                                                                                                          \
        return platform::module_entry::updateRegistry<Factory>(true, logFailure);                              \
    }                                                                                                          \
    extern "C" __attribute__((visibility("default"))) platform::HRESULT DllUnregisterServer()                  \
    {                                                                                                          \
        return platform::module_entry::updateRegistry<Factory>(false, logFailure);                             \
    }
