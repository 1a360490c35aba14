/*
 * Writes, removes and reads back the registry entries through which hosts find a module's folders.
 * registerInprocServer ties a class id to a module file, machine-wide; registerExtension asks a
 * temporary folder for its records and adds the icon, attributes, junction and approval for each
 * one. Both set the default value of the class key, so for a machine-wide record the one that runs
 * last decides it. registeredNamespaces goes the other way, from the junctions under a location to
 * the class and its module path.
 */
#include "shellkit/Registration.h"

#include "foundation/Registry.h"
#include "shellkit/NSEItem.h"
#include "shellkit/ShellTypes.h"
#include "platform/SystemError.h"

namespace platform {

namespace {

const QString kDefault;  // a key's default value has the empty name

QString classesPath(const QString& below) { return QString::fromLatin1(kClassesKeyPath) + "\\" + below; }

RegistryRoot rootOf(const RegistrationRecord& record)
{
    return record.perUser ? RegistryRoot::CurrentUser : RegistryRoot::LocalMachine;
}

bool writeDefault(RegistryRoot root, const QString& path, const QString& text)
{
    RegistryKey key(root);
    return key.create(path) == ErrorSuccess && key.writeText(kDefault, text) == ErrorSuccess;
}

// Returns true when the key is gone afterwards, including when it was never there, so removing
// twice is no error. Any other failure to open it gives false.
bool deleteTree(RegistryRoot root, const QString& path)
{
    RegistryKey key(root);
    const int error = key.open(path, KeyAllAccess);
    if (error == ErrorFileNotFound)
        return true;
    if (error != ErrorSuccess)
        return false;
    key.deleteTree();
    // Success is judged by trying to open the path again with a second key object, not by what
    // deleteTree returns.
    RegistryKey check(root);
    return check.open(path, KeyRead) == ErrorFileNotFound;
}

// Each key is handled separately, so one that cannot be created does not stop the rest. Nothing is
// reported to the caller.
void writeFolderEntries(const RegistrationRecord& record, const Guid& clsid)
{
    const RegistryRoot root = rootOf(record);
    const QString classKey = classKeyPath(clsid);
    RegistryKey inproc(root);
    if (inproc.create(classKey + "\\InProcServer32") == ErrorSuccess)
        inproc.writeText(QStringLiteral("ThreadingModel"), QStringLiteral("Both"));
    RegistryKey shellFolder(root);
    if (shellFolder.create(classKey + "\\ShellFolder") == ErrorSuccess) {
        shellFolder.writeDword(QStringLiteral("Attributes"), record.attributes);
        shellFolder.writeText(QStringLiteral("QueryForOverlay"), QString());
        shellFolder.writeText(QStringLiteral("WantsFORPARSING"), QString());
    }
    RegistryKey classEntry(root);
    if (classEntry.create(classKey) == ErrorSuccess) {
        classEntry.writeText(kDefault, record.name);
        if (!record.infoTip.isEmpty())
            classEntry.writeText(QStringLiteral("InfoTip"), record.infoTip);
    }
    // The value has the form file,index: icon 2 of menu.dll is stored as "menu.dll,2".
    writeDefault(root, classKey + "\\DefaultIcon", QStringLiteral("%1,%2").arg(record.iconFile).arg(record.iconIndex));
}

// Fills clsid only when the maker delivers a folder. Otherwise clsid stays as it was and the
// result is empty, so the callers' loops never use it. The temporary folder's Ref ends with this
// function.
std::vector<RegistrationRecord> recordsOf(const FolderMaker& makeFolder, Guid& clsid)
{
    std::vector<RegistrationRecord> records;
    const Ref<CNSEFolder> folder = makeFolder();
    if (!folder)
        return records;
    folder->DescribeRegistration(records);
    clsid = folder->GetRegistrationClsid();
    return records;
}

}  // namespace

QString classKeyPath(const Guid& clsid) { return classesPath("CLSID\\" + clsid.text()); }

QString junctionParentPath(NamespaceLocation location)
{
    // Every location other than Desktop is treated as MyComputer.
    const char* place = location == NamespaceLocation::Desktop ? "Desktop" : "MyComputer";
    return QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\%1\\Namespace").arg(place);
}

QString junctionKeyPath(NamespaceLocation location, const Guid& clsid)
{
    return junctionParentPath(location) + "\\" + clsid.text();
}

bool registerInprocServer(const Guid& clsid, const QString& progId, const QString& modulePath)
{
    const RegistryRoot root = RegistryRoot::LocalMachine;
    const QString classKey = classKeyPath(clsid);
    // The chain stops at the first failure and leaves the earlier values in place. The module path
    // is written last, so for a new class inprocServerPath finds nothing until the other entries
    // exist.
    return writeDefault(root, classesPath(progId), progId) &&
           writeDefault(root, classesPath(progId + "\\CLSID"), clsid.text()) &&
           writeDefault(root, classKey, progId) && writeDefault(root, classKey + "\\ProgID", progId) &&
           writeDefault(root, classKey + "\\InprocServer32", modulePath);
}

bool unregisterInprocServer(const Guid& clsid, const QString& progId)
{
    // Both deletions run before their results are combined; joining the calls with && would skip
    // the ProgID whenever the class key could not be removed.
    const bool classGone = deleteTree(RegistryRoot::LocalMachine, classKeyPath(clsid));
    const bool progIdGone = deleteTree(RegistryRoot::LocalMachine, classesPath(progId));
    return classGone && progIdGone;
}

void registerExtension(const FolderMaker& makeFolder)
{
    Guid clsid;
    // recordsOf runs once, before the first pass, so clsid is already set when the body uses it.
    // All records of a folder share that one class id.
    for (const RegistrationRecord& record : recordsOf(makeFolder, clsid)) {
        writeFolderEntries(record, clsid);
        RegistryKey junction(rootOf(record));
        junction.create(junctionKeyPath(record.location, clsid));
        RegistryKey approved(rootOf(record));
        if (approved.create(QString::fromLatin1(kApprovedKeyPath)) == ErrorSuccess)
            approved.writeText(clsid.text(), record.name);
        // The association-change notice has no listener while no host runs;
        // hosts read the junctions again whenever they list a location.
    }
}

// Takes away the subkeys, junction and approval of each record but leaves the class key itself,
// which unregisterInprocServer deletes whole. Either may run first, because deleteTree accepts a
// missing key.
void unregisterExtension(const FolderMaker& makeFolder)
{
    Guid clsid;
    for (const RegistrationRecord& record : recordsOf(makeFolder, clsid)) {
        const RegistryRoot root = rootOf(record);
        deleteTree(root, classKeyPath(clsid) + "\\ShellFolder");
        deleteTree(root, classKeyPath(clsid) + "\\DefaultIcon");
        deleteTree(root, junctionKeyPath(record.location, clsid));
        RegistryKey approved(root);
        // The approved list is shared with other classes, so only this class's value is deleted.
        // Opening instead of creating avoids leaving an empty list behind.
        if (approved.open(QString::fromLatin1(kApprovedKeyPath), KeyAllAccess) == ErrorSuccess)
            approved.deleteValue(clsid.text());
    }
}

// An empty result means that the key could not be opened or holds no path.
QString inprocServerPath(const Guid& clsid)
{
    RegistryKey key(RegistryRoot::LocalMachine);
    if (key.open(classKeyPath(clsid) + "\\InprocServer32", KeyRead) != ErrorSuccess)
        return {};
    return key.readValue(kDefault).text();
}

std::vector<RegisteredNamespace> registeredNamespaces(NamespaceLocation location)
{
    std::vector<RegisteredNamespace> found;
    // Machine-wide junctions come before the user's own, and a class with a junction in both roots
    // appears twice.
    for (const RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
        RegistryKey parent(root);
        if (parent.open(junctionParentPath(location), KeyRead) != ErrorSuccess)
            continue;
        for (const QString& name : parent.subkeyNames()) {
            // Subkeys whose name is not a class id are passed over.
            const std::optional<Guid> clsid = Guid::fromText(name);
            if (!clsid)
                continue;
            RegisteredNamespace entry;
            entry.clsid = *clsid;
            // A class key that cannot be opened does not drop the entry; its name just stays at
            // its initial value, and the attributes below are treated the same way.
            RegistryKey classKey(RegistryRoot::LocalMachine);
            if (classKey.open(classKeyPath(*clsid), KeyRead) == ErrorSuccess)
                entry.name = classKey.readValue(kDefault).text();
            RegistryKey shellFolder(RegistryRoot::LocalMachine);
            if (shellFolder.open(classKeyPath(*clsid) + "\\ShellFolder", KeyRead) == ErrorSuccess)
                entry.attributes = shellFolder.readValue(QStringLiteral("Attributes")).dword();
            entry.modulePath = inprocServerPath(*clsid);
            found.push_back(entry);
        }
    }
    return found;
}

}  // namespace platform
