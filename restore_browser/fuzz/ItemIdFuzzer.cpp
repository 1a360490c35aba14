#include "foundation/VolumeHelpers.h"
#include "shellkit/ItemIdFrame.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/NSEItemId.h"

#include <cstddef>
#include <cstdint>

// Feeds arbitrary bytes to every reader of item ids: one element, and a whole
// list walked down from a root folder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const std::optional<NSEItemId> id = NSEItemId::fromElement(bytes)) {
        if (!isVolumeId(id->volid) || (id->kind != NSEItemId::Folder && id->kind != NSEItemId::FileVersion))
            __builtin_trap();
        // What was read writes back to a payload that reads the same.
        const QByteArray element = id->element();
        const std::optional<NSEItemId> again = NSEItemId::fromElement(element);
        if (!element.isEmpty() && !again)
            __builtin_trap();
        if (again && (again->name != id->name || again->id != id->id || again->volid != id->volid))
            __builtin_trap();
    }
    const platform::Ref<CMorluxNSEFolder> root = platform::makeRef<CMorluxNSEFolder>();
    const platform::Ref<CNSEItem> item = root->bindToIdList(bytes);
    if (item)
        (void)item->GetName();
    return 0;
}
