/*
 * Finds the file behind a code address with dladdr(), taking the main program's path from
 * /proc/self/exe instead.
 */
#include "platform/ModulePath.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace platform {

namespace {

std::string programPath()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // readlink() adds no terminating null, so the length comes from its result.
    return std::string(buffer, static_cast<size_t>(n));
}

bool isInMainProgram(const Dl_info& info)
{
    // The program headers of the executable lie inside the executable's own image.
    Dl_info programInfo{};
    const auto headers = reinterpret_cast<void*>(::getauxval(AT_PHDR));
    return headers && ::dladdr(headers, &programInfo) && programInfo.dli_fbase == info.dli_fbase;
}

}  // namespace

std::string modulePathOf(const void* codeAddress)
{
    Dl_info info{};
    if (!::dladdr(codeAddress, &info))
        return programPath();
    // For the main program the loader's name may be just what it was started as, possibly a
    // relative path.
    if (isInMainProgram(info) || !info.dli_fname || !*info.dli_fname)
        return programPath();
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved))
        return resolved;
    // An unresolvable name is returned as the loader gave it.
    return info.dli_fname;
}

}  // namespace platform
