#pragma once

#include "catalog/CatalogRecords.h"

#include <QString>

#include <memory>

// Takes the pending rows of a run of the queue, one at a time.
class IPendingFileProcessor {
public:
    virtual ~IPendingFileProcessor() = default;
    // The processor owns the row from here on. True: feed the next row;
    // false: stop this batch.
    virtual bool process(std::unique_ptr<PendingFileRow> row, const QString& path) = 0;
};
