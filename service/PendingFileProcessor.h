#pragma once

#include "catalog/IPendingFileProcessor.h"

#include <QRunnable>
#include <QString>

#include <memory>

class VolDataEngine;

// Stores one pending file on a worker thread and keeps the count of
// outstanding jobs that the pending pass waits on.
class StoreJob : public QRunnable {
public:
    StoreJob(VolDataEngine* engine, std::unique_ptr<PendingFileRow> row, const QString& path,
             const QString& sourcePath);
    void run() override;

protected:
    // Reads and stores the file; by default from sourcePath.
    virtual void store();

    VolDataEngine* engine_;
    std::unique_ptr<PendingFileRow> row_;
    QString path_;
    QString sourcePath_;
};

// Feeds the live volume's pending files to store jobs; "dynamic" types wait
// in the queue for the shadow-copy stage.
class PendingFileProcessor : public IPendingFileProcessor {
public:
    static constexpr int kRetrySleepMs = 20;

    explicit PendingFileProcessor(VolDataEngine* engine) : engine_(engine) {}

    bool process(std::unique_ptr<PendingFileRow> row, const QString& path) override;
    // Starts the job on the worker pool, waiting while the pool is full; a
    // job that meets pause or stop is dropped uncounted (its row stays queued).
    void submitJob(std::unique_ptr<StoreJob> job);

protected:
    VolDataEngine* engine_;
};
