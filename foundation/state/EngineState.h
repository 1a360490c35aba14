#pragma once

#include "foundation/WaitTick.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class QDataStream;

enum StatusCode : int32_t {
    StatusNone = -1,
    StatusIdle = 0,
    StatusNotConfigured = 100,
    StatusNoFolders = 101,
    StatusCleaning = 102,
    StatusCleaned = 103,
    StatusScanning = 104,
    StatusCopying = 105,
    StatusSnapshot = 106,
    // The tray's own: nothing answers on the service's command socket.
    StatusServiceStopped = 107,
};

// The statistics the service publishes in "tarvik.stats" for the tray.
struct StatusRecord {
    int64_t filesProtected = 0;
    int64_t bytesProtected = 0;
    int64_t itemTotal = 0;
    int64_t itemsDone = 0;
    QString lastProtected;  // null until the catalog totals were read
    int64_t bytesStored = 0;
    int64_t copyBytesTotal = 0;
    int64_t copyBytesDone = 0;
    int64_t activityStart = 0;
    int32_t status = StatusIdle;

    // The eleven fields in file order followed by the time of writing.
    void write(QDataStream& out, int64_t now) const;
    QByteArray bytes(int64_t now) const;
    // Reads the ten fields in file order (the time of writing is not kept).
    // A file cut short, as one read while it is rewritten, leaves the fields
    // it did not hold at 0 or a null text. False when the stream ran short.
    bool read(QDataStream& in);
};

// How reading the statistics file went.
enum class StatsReadResult {
    Read,
    Missing,  // no file (yet)
    Denied,   // the file is closed to this user
    Failed,   // any other error: the last status stays
};

// Reads the statistics file at path into record (replaced only on Read).
StatsReadResult readStatsFile(const QString& path, StatusRecord& record);

// The process-wide control record: stop and pause flags that every long loop
// polls, the count of outstanding store jobs, and the statistics.
class EngineState {
public:
    using Clock = std::function<int64_t()>;  // seconds since 1970-01-01 UTC

    EngineState();

    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};

    // Guards outstandingJobs, the counters of stats and every save of the file.
    // std types rather than Qt's: the thread sanitizer build sees their
    // pthread calls, and Qt's own futex-based locking is invisible to it.
    std::mutex mutex;
    std::condition_variable jobsChanged;
    int64_t outstandingJobs = 0;
    StatusRecord stats;
    int64_t lastSave = 0;

    // Writes the statistics file; the caller holds mutex. Failures are ignored.
    void saveStats();
    void resetStats();
    void countFile();
    void addBytes(int64_t n);
    // Sets the status and saves at once, under mutex.
    void setStatus(int32_t status);

    int64_t now() const { return clock_(); }
    void setClock(Clock clock) { clock_ = std::move(clock); }

private:
    void saveIfDue();

    Clock clock_;
    // What the last save wrote, and where (under mutex).
    QByteArray savedBytes_;
    QString savedPath_;
};

EngineState& engineState();

// True while data must not move: paused or stopping.
bool isTransferBlocked();

QString statsFilePath();

// Counts the bytes read while a file is stored, so the statistics follow.
class SourceReadTick : public WaitTick {
public:
    explicit SourceReadTick(EngineState& state) : state_(state) {}
    void tick(int64_t bytes) override;
    // Takes back the bytes of a failed attempt.
    void reset(int64_t = 0) override;
    virtual int64_t total() const { return total_; }

private:
    EngineState& state_;
    int64_t total_ = 0;
};
