#pragma once

#include "shellkit/ComTypes.h"
#include "shellkit/ContextMenuExtension.h"

#include <QString>

#include <vector>

// Context-menu handlers in the registry stand-in: under each target key of
// the classes root, "Shellex\ContextMenuHandlers\<handler name>" holds the
// class id as its default value, and the class id is listed as approved.
namespace platform {

// The target key of a namespace folder class: "CLSID\{...}".
QString classTarget(const Guid& clsid);
inline constexpr const char* kDirectoryTarget = "Directory";

using ExtensionMaker = std::function<Ref<CContextMenuExtension>()>;

// Writes the handler entries of each described target of a temporary
// extension made by the maker; false when one could not be written.
bool registerContextMenuExtension(const ExtensionMaker& makeExtension);
// Removes them again; true when none is left.
bool unregisterContextMenuExtension(const ExtensionMaker& makeExtension);

// What a host reads back for a target: each registered handler with the
// module that serves it (empty when its class is not registered).
struct RegisteredHandler {
    QString name;
    Guid clsid;
    QString modulePath;
};
std::vector<RegisteredHandler> contextMenuHandlers(const QString& target);

}  // namespace platform
