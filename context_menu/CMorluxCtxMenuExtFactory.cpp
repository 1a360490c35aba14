/*
 * Supplies the single factory that creates menu extensions, and registers or unregisters the
 * module. Registration needs the module's own path for the class entries and the host program's
 * path for the file managers' entries. The two lookups are independent, so a host that cannot be
 * found does not undo the class registration.
 */
#include "context_menu/CMorluxCtxMenuExtFactory.h"

#include "context_menu/CMorluxCtxMenuExt.h"
#include "context_menu/CtxMenuTexts.h"
#include "context_menu/FileManagerEntries.h"
#include "foundation/SiblingPrograms.h"
#include "foundation/ServiceLog.h"
#include "shellkit/ContextMenuRegistration.h"
#include "shellkit/Registration.h"
#include "platform/ModulePath.h"

using namespace platform;

namespace {

// Each call creates a new extension. The same function is handed to the base factory and to both
// the registering and the unregistering call of the kit.
Ref<CContextMenuExtension> makeExtension() { return makeRef<CMorluxCtxMenuExt>(); }

}  // namespace

CMorluxCtxMenuExtFactory::CMorluxCtxMenuExtFactory() : ContextMenuClassFactory(CMorluxCtxMenuExt::kClassId, makeExtension)
{
}

CMorluxCtxMenuExtFactory& CMorluxCtxMenuExtFactory::instance()
{
    // A function-local static is constructed on the first call, and once only even when threads
    // race for it.
    static CMorluxCtxMenuExtFactory factory;
    return factory;
}

bool CMorluxCtxMenuExtFactory::UpdateRegistry(bool registering)
{
    const QString progId = QString::fromLatin1(CMorluxCtxMenuExt::kProgId);
    if (registering) {
        // The address of a function in this module tells the lookup which loaded module is meant,
        // rather than the program that loaded it.
        const QString path = QString::fromStdString(modulePathOf(reinterpret_cast<const void*>(&makeExtension)));
        if (path.isEmpty()) {
            ServiceLog::instance().write(QStringLiteral("UpdateRegistry: the module path cannot be had"));
            return false;
        }
        // The result is kept while the later steps run; their failures are logged at most and do
        // not alter it.
        const bool registered = registerInprocServer(clsid(), progId, path);
        registerContextMenuExtension(makeExtension);
        const siblings::Found host = siblings::program(QString::fromLatin1(ctxtext::kHostProgram));
        if (host.path.isEmpty())
            ServiceLog::instance().write(QStringLiteral("UpdateRegistry: no file manager's entry was written: ") +
                                         host.why);
        else if (!installFileManagerEntries(host.path))
            ServiceLog::instance().write(QStringLiteral("UpdateRegistry: a file manager's entry was not written"));
        return registered;
    }
    removeFileManagerEntries();
    unregisterContextMenuExtension(makeExtension);
    return unregisterInprocServer(clsid(), progId);
}
