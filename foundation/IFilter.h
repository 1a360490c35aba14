#pragma once

#include <QString>

// Decides whether an item (a file name or a full path) is to be backed up.
// The filters are process-wide objects and are never deleted through this
// interface.
class IFilter {
public:
    virtual bool accept(const QString& item) = 0;

protected:
    ~IFilter() = default;
};
