/*
 * Keeps two on/off flags as values of one per-user registry key. Reading does not create the key
 * and takes a missing one as off, while writing creates it on demand.
 */
#include "restore_browser/ViewOptions.h"

#include "foundation/Registry.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\MorluxTarvik";

bool readFlag(const char* name)
{
    RegistryKey key(RegistryRoot::CurrentUser);
    if (key.open(QString::fromLatin1(kKey), KeyRead) != 0)
        return false;
    const RegistryValue value = key.readValue(QString::fromLatin1(name));
    return value.isDword() && value.dword() == 1;
}

void writeFlag(const char* name, bool on)
{
    RegistryKey key(RegistryRoot::CurrentUser);
    // A failed write is dropped without telling the caller, so the next read gives the former
    // setting.
    if (key.openOrCreate(QString::fromLatin1(kKey)) != 0)
        return;
    key.writeDword(QString::fromLatin1(name), on ? 1 : 0);
}

}  // namespace

bool readShowVersions() { return readFlag("SHOW VERSIONS"); }
bool readShowHidden() { return readFlag("SHOW HIDDEN"); }
void writeShowVersions(bool show) { writeFlag("SHOW VERSIONS", show); }
void writeShowHidden(bool show) { writeFlag("SHOW HIDDEN", show); }
