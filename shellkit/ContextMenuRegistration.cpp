/*
 * Writes, removes and lists the registry entries that tie context-menu extensions to their
 * targets. Registering and unregistering both make a temporary extension and ask it for its name,
 * targets and class id, so the two work on the same paths as long as its answers stay the same.
 * Each target gets a handler key whose default value is the class id, and one shared key lists the
 * approved ids.
 */
#include "shellkit/ContextMenuRegistration.h"

#include "foundation/Registry.h"
#include "shellkit/Registration.h"
#include "platform/SystemError.h"

namespace platform {

namespace {

const QString kDefault;  // a key's default value has the empty name

QString handlersPath(const QString& target)
{
    return QString::fromLatin1(kClassesKeyPath) + "\\" + target + "\\Shellex\\ContextMenuHandlers";
}

bool describe(const ExtensionMaker& makeExtension, ContextMenuRegistration& registration, Guid& clsid)
{
    const Ref<CContextMenuExtension> extension = makeExtension();
    if (!extension)
        return false;
    extension->DescribeRegistration(registration);
    clsid = extension->GetClassId();
    // The name becomes one key below ContextMenuHandlers. A backslash would add a level, and an
    // empty name would give the handler no key of its own, which matters because unregistering
    // deletes the whole tree at that path.
    return !registration.handlerName.isEmpty() && !registration.handlerName.contains('\\');
}

}  // namespace

QString classTarget(const Guid& clsid) { return "CLSID\\" + clsid.text(); }

bool registerContextMenuExtension(const ExtensionMaker& makeExtension)
{
    ContextMenuRegistration registration;
    Guid clsid;
    if (!describe(makeExtension, registration, clsid))
        return false;
    bool written = true;
    for (const QString& target : registration.targets) {
        RegistryKey handler(RegistryRoot::LocalMachine);
        // The earlier result stands last, so a failure does not stop later targets: if the first
        // of two fails, the second is still written and the result is false.
        written = handler.create(handlersPath(target) + "\\" + registration.handlerName) == ErrorSuccess &&
                  handler.writeText(kDefault, clsid.text()) == ErrorSuccess && written;
    }
    RegistryKey approved(RegistryRoot::LocalMachine);
    // Here the class id is the value's name and the handler name its data, the reverse of the
    // handler key.
    written = approved.create(QString::fromLatin1(kApprovedKeyPath)) == ErrorSuccess &&
              approved.writeText(clsid.text(), registration.handlerName) == ErrorSuccess && written;
    return written;
}

bool unregisterContextMenuExtension(const ExtensionMaker& makeExtension)
{
    ContextMenuRegistration registration;
    Guid clsid;
    if (!describe(makeExtension, registration, clsid))
        return false;
    bool removed = true;
    for (const QString& target : registration.targets) {
        const QString path = handlersPath(target) + "\\" + registration.handlerName;
        RegistryKey handler(RegistryRoot::LocalMachine);
        if (handler.open(path, KeyAllAccess) == ErrorSuccess)
            handler.deleteTree();
        RegistryKey check(RegistryRoot::LocalMachine);
        // Success is judged by the key being gone, not by the delete call. A handler that was
        // never registered therefore counts as removed, while any other error on opening does not.
        removed = check.open(path, KeyRead) == ErrorFileNotFound && removed;
    }
    RegistryKey approved(RegistryRoot::LocalMachine);
    // The approved entry does not affect the result, which speaks for the handler keys alone.
    if (approved.open(QString::fromLatin1(kApprovedKeyPath), KeyAllAccess) == ErrorSuccess)
        approved.deleteValue(clsid.text());
    return removed;
}

std::vector<RegisteredHandler> contextMenuHandlers(const QString& target)
{
    std::vector<RegisteredHandler> found;
    RegistryKey parent(RegistryRoot::LocalMachine);
    // A target without a handlers key gives an empty list, the same as one with no handlers.
    if (parent.open(handlersPath(target), KeyRead) != ErrorSuccess)
        return found;
    for (const QString& name : parent.subkeyNames()) {
        RegistryKey handler(RegistryRoot::LocalMachine);
        if (handler.open(handlersPath(target) + "\\" + name, KeyRead) != ErrorSuccess)
            continue;
        // A handler whose default value is not a class id is left out, and the rest are still
        // listed.
        const std::optional<Guid> clsid = Guid::fromText(handler.readValue(kDefault).text());
        if (!clsid)
            continue;
        found.push_back(RegisteredHandler{name, *clsid, inprocServerPath(*clsid)});
    }
    return found;
}

}  // namespace platform
