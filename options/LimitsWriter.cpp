/*
 * Writes three limits in turn and notes what each replaced, so that restore can put the old values
 * back. write stops at the first error and undoes nothing itself; that is left to the caller
 * through restore. before_ links the two.
 */
#include "options/LimitsWriter.h"

#include "foundation/Settings.h"
#include "platform/SystemError.h"

namespace {

QString settingsKey() { return QString::fromLatin1(settings::kSettingsKey); }

}  // namespace

int LimitsWriter::write(const Limits& limits)
{
    // If RETENTION_DAYS fails, VSS_INTERVAL is not tried and before_ gains only MAX_VERSIONS.
    int error = writeOne("MAX_VERSIONS", limits.maxVersions, writeMaxVersions);
    if (error == 0)
        error = writeOne("RETENTION_DAYS", limits.retentionDays, writeRetentionDays);
    if (error == 0)
        error = writeOne("VSS_INTERVAL", limits.vssInterval, writeVssInterval);
    return error;
}

int LimitsWriter::writeOne(const char* name, int32_t value, int (*writer)(int32_t))
{
    RegistryKey key;
    // Tells restore what to do: a read value is written back, an empty RegistryValue means delete,
    // and nullopt means the old value is unknown.
    std::optional<RegistryValue> old = RegistryValue();
    if (key.open(settingsKey(), KeyRead) == 0) {
        RegistryValue stored;
        const int error = key.readValue(QString::fromLatin1(name), stored);
        if (error == platform::ErrorSuccess)
            old = stored;
        else if (error != platform::ErrorFileNotFound)
            old = std::nullopt;
    }
    // A value is replaced whole or not at all, so only one that was written
    // needs putting back.
    const int error = writer(value);
    if (error == 0)
        before_.emplace_back(QString::fromLatin1(name), old);
    return error;
}

bool LimitsWriter::restore()
{
    bool restored = true;
    RegistryKey key;
    if (!before_.empty() && key.openOrCreate(settingsKey()) != 0)
        return false;
    // A failure is noted but does not end the loop, so the remaining values still go back.
    for (const auto& [name, value] : before_) {
        if (!value) {
            restored = false;
            continue;
        }
        const int error = value->type == RegNone ? key.deleteValue(name) : key.writeValue(name, *value);
        // A value that was missing and still is counts as put back.
        restored = restored && (error == 0 || (value->type == RegNone && key.readValue(name).type == RegNone));
    }
    before_.clear();
    return restored;
}
