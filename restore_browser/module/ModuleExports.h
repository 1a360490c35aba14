#pragma once

#include "platform/shellkit/ComTypes.h"

// The entry points of a shell module, as a host looks them up.
extern "C" {
using DllGetClassObjectFunction = platform::HRESULT (*)(const platform::Guid& clsid, const platform::Guid& iid,
                                                        void** out);
using DllCanUnloadNowFunction = platform::HRESULT (*)();
using DllRegisterServerFunction = platform::HRESULT (*)();
using DllUnregisterServerFunction = platform::HRESULT (*)();
}
