#pragma once

#include "service/LaterStages.h"

#include <QSet>
#include <QString>

#include <functional>
#include <mutex>

class VolDataEngine;

// The shadow-copy stage of a volume: makes a point-in-time set of the volume
// (a snapshot, per-file clones, or live reads checked for change), resets the
// retry counts and stores every queued file of the volume from it, dynamic
// types included. The set is ours alone and goes when the stage ends, however
// it ends.
class ShadowCopyPass final : public IShadowStage {
public:
    // More of our sets than this on a volume after a failed stage: the
    // oldest goes.
    static constexpr size_t kKeptSnapshots = 8;

    void doShadowBackup(VolDataEngine& engine) override;
    void deleteSnapshots(VolDataEngine& engine);

    // Runs after the set was made and recorded, before any file is read
    // (tests make the stage fail there).
    void setAfterCreateHook(std::function<void()> hook) { afterCreate_ = std::move(hook); }

private:
    void logLiveReadOnce(const VolDataEngine& engine);

    std::function<void()> afterCreate_;
    std::mutex mutex_;
    QSet<QString> liveReadLogged_;
};

ShadowCopyPass& shadowCopyPass();
