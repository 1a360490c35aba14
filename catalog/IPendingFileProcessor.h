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
    // True while another thread may still add rows (a scan that runs): the
    // run then waits for them instead of ending when it has read them all.
    virtual bool moreMayCome() const { return false; }
    // True once the processor takes no more rows in this run: the run ends.
    virtual bool finished() const { return false; }
};
