/*
 * Opens a shared library as a shell module and makes objects through its class factories. load()
 * looks up the four entry points and keeps the handle only when all are there, so a set handle_
 * means that each pointer can be called. createInstance() relies on a load() that succeeded.
 */
#include "shellkit/ShellModule.h"

#include <dlfcn.h>

namespace platform {

namespace {

QString hexResult(HRESULT result)
{
    // The unsigned cast shows a negative result by its bit pattern: -1 prints as 0xffffffff.
    return QStringLiteral("0x%1").arg(static_cast<uint32_t>(result), 8, 16, QLatin1Char('0'));
}

template <class Function>
Function entry(void* handle, const char* name)
{
    return reinterpret_cast<Function>(::dlsym(handle, name));
}

}  // namespace

ShellModule::~ShellModule()
{
    if (handle_ && canUnloadNow_() == S_OK)
        ::dlclose(handle_);
}

bool ShellModule::load(const QString& path)
{
    // RTLD_NOW makes an unresolved symbol fail here, with an error text, instead of at a later
    // call.
    handle_ = ::dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = QString::fromLocal8Bit(::dlerror());
        return false;
    }
    getClassObject_ = entry<ModuleGetClassObject>(handle_, "DllGetClassObject");
    canUnloadNow_ = entry<ModuleCanUnloadNow>(handle_, "DllCanUnloadNow");
    registerServer_ = entry<ModuleRegisterServer>(handle_, "DllRegisterServer");
    unregisterServer_ = entry<ModuleUnregisterServer>(handle_, "DllUnregisterServer");
    if (getClassObject_ && canUnloadNow_ && registerServer_ && unregisterServer_)
        return true;
    error_ = QStringLiteral("%1 is not a shell module").arg(path);
    ::dlclose(std::exchange(handle_, nullptr));
    return false;
}

void* ShellModule::createInstance(const Guid& clsid, const Guid& iid)
{
    void* object = nullptr;
    HRESULT result = getClassObject_(clsid, IID_IClassFactory, &object);
    if (result != S_OK || !object) {
        error_ = QStringLiteral("no class object for %1 (%2)").arg(clsid.text(), hexResult(result));
        return nullptr;
    }
    const Ref<IClassFactory> factory = Ref<IClassFactory>::adopt(static_cast<IClassFactory*>(object));
    // Cleared so that the check below sees only what CreateInstance wrote, not the factory's
    // pointer.
    object = nullptr;
    result = factory->CreateInstance(nullptr, iid, &object);
    if (result != S_OK || !object) {
        error_ = QStringLiteral("the class object made no object (%1)").arg(hexResult(result));
        return nullptr;
    }
    return object;
}

}  // namespace platform
