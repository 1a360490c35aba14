#pragma once

#include "shellkit/ComTypes.h"

#include <QString>

// The four entry points of a loadable shell module, as a host looks them up.
extern "C" {
using ModuleGetClassObject = platform::HRESULT (*)(const platform::Guid& clsid, const platform::Guid& iid, void** out);
using ModuleCanUnloadNow = platform::HRESULT (*)();
using ModuleRegisterServer = platform::HRESULT (*)();
using ModuleUnregisterServer = platform::HRESULT (*)();
}

namespace platform {

// A shell module loaded with dlopen, for hosts. It is unloaded when
// destroyed, and only when the module says that no object of it is alive.
class ShellModule {
public:
    ShellModule() = default;
    ~ShellModule();
    ShellModule(const ShellModule&) = delete;
    ShellModule& operator=(const ShellModule&) = delete;

    // False with error() set when the file cannot be loaded or lacks an entry.
    bool load(const QString& path);
    QString error() const { return error_; }

    HRESULT registerServer() const { return registerServer_(); }
    HRESULT unregisterServer() const { return unregisterServer_(); }
    // A new object of the class with the interface iid, or null with error() set.
    Ref<IUnknown> createObject(const Guid& clsid, const Guid& iid) { return create<IUnknown>(clsid, iid); }
    // The same, as the type that the interface iid stands for.
    template <class T>
    Ref<T> create(const Guid& clsid, const Guid& iid)
    {
        void* object = createInstance(clsid, iid);
        return object ? Ref<T>::adopt(static_cast<T*>(object)) : Ref<T>{};
    }

private:
    void* createInstance(const Guid& clsid, const Guid& iid);

    void* handle_ = nullptr;
    QString error_;
    ModuleGetClassObject getClassObject_ = nullptr;
    ModuleCanUnloadNow canUnloadNow_ = nullptr;
    ModuleRegisterServer registerServer_ = nullptr;
    ModuleUnregisterServer unregisterServer_ = nullptr;
};

}  // namespace platform
