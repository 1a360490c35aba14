#pragma once

#include "catalog/IPendingFileProcessor.h"

#include <QRunnable>
#include <QString>

#include <atomic>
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
    // Jobs waiting or running per worker thread: enough that the workers
    // stay busy while the feeding thread reads the next batch of the queue
    // (tens of milliseconds), few enough to bound memory.
    static constexpr int kJobsPerThread = 16;
    static constexpr int kRetrySleepMs = 20;

    explicit PendingFileProcessor(VolDataEngine* engine) : engine_(engine) {}

    bool process(std::unique_ptr<PendingFileRow> row, const QString& path) override;
    bool moreMayCome() const override { return scanning_ && *scanning_; }
    // Once the store failed in this pass no more files are taken.
    bool finished() const override;
    // The flag a running scan clears when it ends (null: no scan runs).
    void followScan(const std::atomic<bool>* scanning) { scanning_ = scanning; }
    // Hands the job to the worker pool, waiting while kJobsPerThread jobs per
    // thread are outstanding; a job that meets pause or stop is dropped
    // uncounted (its row stays queued).
    void submitJob(std::unique_ptr<StoreJob> job);

protected:
    // process's answer: false once transfer is blocked or the store failed.
    bool keepFeeding() const;

    VolDataEngine* engine_;
    const std::atomic<bool>* scanning_ = nullptr;
};
