#pragma once

#include "shellkit/DataObject.h"

#include <QString>

// Writes the virtual files of a copied selection into a folder a host chose:
// each file is made privately inside the opened folder and named last, so a
// link at a name there is replaced, never written through, and a file whose
// contents fail leaves nothing behind. A folder of the selection becomes an
// empty folder.
namespace platform {

// Shared: files 0644 and folders 0755, as the shell makes them. OwnerOnly:
// each file gets its source's permission bits narrowed to the owner (0600
// when unknown), each folder 0700.
enum class VirtualFileRights { Shared, OwnerOnly };

struct VirtualFileResult {
    QString name;
    bool written = false;
    QString why;  // of a file not written, when its contents said
};

// One result per file of the data object, in order.
std::vector<VirtualFileResult> writeVirtualFiles(const DataObject& data, const QString& folder,
                                                 VirtualFileRights rights = VirtualFileRights::Shared);

}  // namespace platform
