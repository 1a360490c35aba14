#pragma once

#include <optional>
#include <string>
#include <vector>

// A folder's names as the directory itself lists them, in its own order,
// without "." and "..": one read of the folder, no lookup of each entry
// unless the filesystem does not say what the entry is.
namespace platform {

struct FolderEntry {
    std::string name;
    bool isFolder = false;  // a folder itself, not a link to one
};

// Nothing when the folder cannot be read; the thread's last error says why.
std::optional<std::vector<FolderEntry>> folderEntries(const std::string& path);

}  // namespace platform
