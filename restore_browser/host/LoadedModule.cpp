/*
 * Loads a shell module with dlopen, looks up its four entry points and makes root folders through
 * its class factory. A load must succeed before the module is used, since the function pointers
 * are called without a null check. Failures leave a text in error_.
 */
#include "restore_browser/host/LoadedModule.h"

#include <dlfcn.h>

using namespace platform;

LoadedModule::~LoadedModule()
{
    // A non-null handle_ means load() found every entry point, so canUnloadNow_ can be called
    // here.
    if (handle_ && canUnloadNow_() == S_OK)
        ::dlclose(handle_);
}

bool LoadedModule::load(const QString& path)
{
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    handle_ = ::dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = QString::fromLocal8Bit(::dlerror());
        return false;
    }
    getClassObject_ = reinterpret_cast<DllGetClassObjectFunction>(::dlsym(handle_, "DllGetClassObject"));
    canUnloadNow_ = reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(handle_, "DllCanUnloadNow"));
    registerServer_ = reinterpret_cast<DllRegisterServerFunction>(::dlsym(handle_, "DllRegisterServer"));
    unregisterServer_ = reinterpret_cast<DllUnregisterServerFunction>(::dlsym(handle_, "DllUnregisterServer"));
    if (!getClassObject_ || !canUnloadNow_ || !registerServer_ || !unregisterServer_) {
        error_ = QStringLiteral("%1 is not a shell module").arg(path);
        ::dlclose(std::exchange(handle_, nullptr));
        return false;
    }
    return true;
}

Ref<CNSEFolder> LoadedModule::createFolder(const Guid& clsid)
{
    void* object = nullptr;
    HRESULT result = getClassObject_(clsid, IID_IClassFactory, &object);
    if (result != S_OK || !object) {
        error_ = QStringLiteral("no class object for %1 (0x%2)").arg(clsid.text()).arg(static_cast<uint32_t>(result), 8, 16, QLatin1Char('0'));
        return {};
    }
    const Ref<IClassFactory> factory = Ref<IClassFactory>::adopt(static_cast<IClassFactory*>(object));
    // Cleared so that the check after CreateInstance cannot pass on the factory's old pointer.
    object = nullptr;
    result = factory->CreateInstance(nullptr, IID_INSEFolder, &object);
    if (result != S_OK || !object) {
        error_ = QStringLiteral("the class object made no folder (0x%1)").arg(static_cast<uint32_t>(result), 8, 16, QLatin1Char('0'));
        return {};
    }
    return Ref<CNSEFolder>::adopt(static_cast<CNSEFolder*>(object));
}
