#pragma once

#include <QString>
#include <cstdint>

// Decimal text of a signed 64-bit number: a minus sign when negative, no grouping.
QString numberText(int64_t value);
