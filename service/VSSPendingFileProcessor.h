#pragma once

#include "service/PendingFileProcessor.h"

#include <QSet>

#include <memory>
#include <mutex>

namespace platform {
class ISnapshotSet;
}

// Files left for the rest of one stage: each is tried once in that stage and
// stays queued for the next.
class StageSkips {
public:
    void add(qint64 pendingId);
    bool contains(qint64 pendingId) const;

private:
    mutable std::mutex mutex_;
    QSet<qint64> ids_;
};

// A store job that reads its file from the pass's snapshot set: frozen just
// before it is read, and tried again shortly while the file is busy. The
// version takes the file's mode, owner and group, not those of a copy of
// ours. A file whose copy the volume has no room for is left for the stage.
class SnapshotStoreJob : public StoreJob {
public:
    static constexpr int kFreezeTries = 3;
    static constexpr int kBusySleepMs = 25;

    SnapshotStoreJob(VolDataEngine* engine, std::unique_ptr<PendingFileRow> row, const QString& path,
                     platform::ISnapshotSet* set, const QString& relative, std::shared_ptr<StageSkips> skips);

protected:
    void store() override;

private:
    platform::ISnapshotSet* set_;
    QString relative_;
    std::shared_ptr<StageSkips> skips_;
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
    std::shared_ptr<StageSkips> skips_ = std::make_shared<StageSkips>();
};
