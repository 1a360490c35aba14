#pragma once

#include "shellkit/ComTypes.h"

#include <QString>

#include <functional>
#include <vector>

class CNSEFolder;

enum class NamespaceLocation { MyComputer, Desktop };

// What a folder class asks the kit to register for its junction.
struct RegistrationRecord {
    uint32_t attributes = 0;  // SFGAO bits
    QString name;
    QString infoTip;
    QString iconFile;
    int iconIndex = 0;
    NamespaceLocation location = NamespaceLocation::MyComputer;
    bool perUser = false;
};

// Registration entries in the registry stand-in. The classes root lives at
// "SOFTWARE\\Classes" of the machine hive.
namespace platform {

inline constexpr const char* kClassesKeyPath = "SOFTWARE\\Classes";

QString classKeyPath(const Guid& clsid);
QString junctionKeyPath(NamespaceLocation location, const Guid& clsid);
QString junctionParentPath(NamespaceLocation location);
inline constexpr const char* kApprovedKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// The class entries of an in-process server: the ProgID key with its CLSID
// subkey, the class key with its ProgID and InprocServer32 subkeys.
bool registerInprocServer(const Guid& clsid, const QString& progId, const QString& modulePath);
// Removes the class key and the ProgID key.
bool unregisterInprocServer(const Guid& clsid, const QString& progId);

using FolderMaker = std::function<Ref<CNSEFolder>()>;

// Writes, for each record of a temporary folder made by the maker, the
// folder entries of its class key, the junction and the approval. Write
// failures are ignored, as the shell's kit does.
void registerExtension(const FolderMaker& makeFolder);
void unregisterExtension(const FolderMaker& makeFolder);

// What a host reads back: the junctions of a location with their names and
// the module that serves each.
struct RegisteredNamespace {
    Guid clsid;
    QString name;
    QString modulePath;
    uint32_t attributes = 0;
};
std::vector<RegisteredNamespace> registeredNamespaces(NamespaceLocation location);
// The InprocServer32 path of a class; empty when it is not registered.
QString inprocServerPath(const Guid& clsid);

}  // namespace platform
