#pragma once

#include "platform/shellkit/ComTypes.h"
#include "platform/shellkit/NSEItem.h"
#include "restore_browser/module/ModuleExports.h"

#include <QString>

// A shell module loaded with dlopen. It is unloaded when destroyed, and only
// when the module says that no object of it is alive.
class LoadedModule {
public:
    LoadedModule() = default;
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // False with error() set when the file cannot be loaded or lacks an entry.
    bool load(const QString& path);
    QString error() const { return error_; }

    platform::HRESULT registerServer() const { return registerServer_(); }
    platform::HRESULT unregisterServer() const { return unregisterServer_(); }
    platform::HRESULT canUnloadNow() const { return canUnloadNow_(); }
    // A new root folder of the class, or null with error() set.
    platform::Ref<CNSEFolder> createFolder(const platform::Guid& clsid);

private:
    void* handle_ = nullptr;
    QString error_;
    DllGetClassObjectFunction getClassObject_ = nullptr;
    DllCanUnloadNowFunction canUnloadNow_ = nullptr;
    DllRegisterServerFunction registerServer_ = nullptr;
    DllUnregisterServerFunction unregisterServer_ = nullptr;
};
