/*
 * Supplies the shell with root folders through one shared factory and adds or removes the module's
 * registration.
 */
#include "restore_browser/CMorluxNSEFolderFactory.h"

#include "foundation/ServiceLog.h"
#include "shellkit/Registration.h"
#include "platform/ModulePath.h"
#include "restore_browser/CMorluxNSEFolder.h"

using namespace platform;

namespace {

// Also handed to the kit's registration calls, which take this maker and not a finished folder.
Ref<CNSEFolder> makeRootFolder() { return makeRef<CMorluxNSEFolder>(); }

}  // namespace

CMorluxNSEFolderFactory::CMorluxNSEFolderFactory() : ClassFactory(CLSID_RootFolder, makeRootFolder) {}

CMorluxNSEFolderFactory& CMorluxNSEFolderFactory::instance()
{
    static CMorluxNSEFolderFactory factory;
    return factory;
}

bool CMorluxNSEFolderFactory::UpdateRegistry(bool registering)
{
    const QString progId = QString::fromLatin1(kRootFolderProgId);
    if (registering) {
        QString path;
        // Without a path nothing has been registered yet, so there is nothing to undo.
        if (!moduleFileName(path))
            return false;
        const bool registered = registerInprocServer(clsid(), progId, path);
        // Runs even if the class entries failed; its own outcome is not part of the result.
        registerExtension(makeRootFolder);
        return registered;
    }
    unregisterExtension(makeRootFolder);
    return unregisterInprocServer(clsid(), progId);
}

bool moduleFileName(QString& path)
{
    // The function's own address identifies the module that contains it.
    path = QString::fromStdString(modulePathOf(reinterpret_cast<const void*>(&moduleFileName)));
    if (path.isEmpty()) {
        ServiceLog::instance().write(QStringLiteral("moduleFileName: the module path cannot be had"));
        return false;
    }
    return true;
}
