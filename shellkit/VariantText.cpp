/*
 * Turns an optional column value into text, trying the variant's types in turn.
 */
#include "shellkit/VariantText.h"

namespace platform {

QString variantText(const std::optional<Variant>& value)
{
    if (!value)
        return {};
    if (const QString* text = std::get_if<QString>(&*value))
        return *text;
    if (const uint64_t* number = std::get_if<uint64_t>(&*value))
        return QString::number(*number);
    // Only a date is left here: 1.5 days prints as 1.500000.
    return QString::number(std::get<DateValue>(*value).days, 'f', 6);
}

}  // namespace platform
