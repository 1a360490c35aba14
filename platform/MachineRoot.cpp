#include "platform/MachineRoot.h"

#include <cstdlib>

namespace platform {

std::string machineRootPrefix()
{
    const char* value = std::getenv(kMachineRootVariable);
    std::string root = value ? value : "";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string systemPath(std::string_view absolutePath)
{
    std::string path = machineRootPrefix();
    if (absolutePath.empty() || absolutePath.front() != '/')
        path += '/';
    path += absolutePath;
    return path;
}

}  // namespace platform
