#pragma once

#include "service/PendingFileProcessor.h"

namespace platform {
class ISnapshotSet;
}

// A store job that reads its file from the pass's snapshot set: frozen just
// before it is read, and tried again shortly while the file is busy.
class SnapshotStoreJob : public StoreJob {
public:
    static constexpr int kFreezeTries = 3;
    static constexpr int kBusySleepMs = 25;

    SnapshotStoreJob(VolDataEngine* engine, std::unique_ptr<PendingFileRow> row, const QString& path,
                     platform::ISnapshotSet* set, const QString& relative);

protected:
    void store() override;

private:
    platform::ISnapshotSet* set_;
    QString relative_;
};

// Feeds every queued file of the volume, dynamic types included, to jobs that
// read it from the snapshot set (not owned; it outlives the pass's jobs). A
// volume without snapshots copies only its dynamic files.
class VSSPendingFileProcessor : public PendingFileProcessor {
public:
    VSSPendingFileProcessor(VolDataEngine* engine, platform::ISnapshotSet* set);

    bool process(std::unique_ptr<PendingFileRow> row, const QString& path) override;

private:
    platform::ISnapshotSet* set_;
};
