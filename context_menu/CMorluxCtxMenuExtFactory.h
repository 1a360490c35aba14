#pragma once

#include "shellkit/ContextMenuExtension.h"

// The module's one class factory: extensions for the extension's class id,
// and the module's registration.
class CMorluxCtxMenuExtFactory : public platform::ContextMenuClassFactory {
public:
    CMorluxCtxMenuExtFactory();

    // Register: the class entries, the kit's handler entries and the file
    // managers' entries; the result is that of the class entries. Unregister:
    // the reverse order, the result being that of removing the class entries.
    bool UpdateRegistry(bool registering);

    static CMorluxCtxMenuExtFactory& instance();
};
