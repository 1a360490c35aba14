#pragma once

#include "shellkit/ClassFactory.h"

// The module's one class factory: root folders for CLSID_RootFolder, and the
// module's registration.
class CMorluxNSEFolderFactory : public platform::ClassFactory {
public:
    CMorluxNSEFolderFactory();

    // Register: the class entries, then the kit's folder entries; the result
    // is that of the class entries. Unregister: the reverse order, the result
    // being that of removing the class entries.
    bool UpdateRegistry(bool registering);

    // The module's factory, made on first use.
    static CMorluxNSEFolderFactory& instance();
};

// The full path of this module; false when it cannot be had.
bool moduleFileName(QString& path);
