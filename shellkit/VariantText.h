#pragma once

#include "shellkit/ShellTypes.h"

#include <QString>

#include <optional>

namespace platform {

// A column value as a host prints it: text as it is, numbers in decimal,
// dates as their day count; nothing as an empty text.
QString variantText(const std::optional<Variant>& value);

}  // namespace platform
