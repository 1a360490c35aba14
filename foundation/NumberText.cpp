/*
 * Formats signed 64-bit integers as decimal text through Qt's QString.
 */
#include "foundation/NumberText.h"

QString numberText(int64_t value)
{
    return QString::number(static_cast<qlonglong>(value));
}
