#pragma once

#include "foundation/Registry.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// The three limits the options write to the settings.
struct Limits {
    int32_t maxVersions = 0;
    int32_t retentionDays = 0;
    int32_t vssInterval = 0;
};

// Writes the limits, remembering what each value held before, so that a save
// that fails after them can put the settings back as they were.
class LimitsWriter {
public:
    // 0, or the error of the first value that could not be written.
    int write(const Limits& limits);
    // Puts back every value write() wrote (a value that was missing is
    // removed again); false when one could not be put back.
    bool restore();

private:
    int writeOne(const char* name, int32_t value, int (*writer)(int32_t));

    // Each value as it was: type RegNone when missing, nothing when it could not be read.
    std::vector<std::pair<QString, std::optional<RegistryValue>>> before_;
};
