#pragma once

#include "foundation/streams/ISink.h"
#include "platform/UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

class ISource;

// The stored bytes of one object as a digest pass made them, kept so that the
// upload sends them instead of compressing and encrypting the file a second
// time. Up to a limit they stay in memory; beyond it they move into an
// unnamed file (0600) in a local folder, which goes with this object on every
// path, a crash included. Keeping never fails the pass: when the bytes cannot
// be kept (no folder given, or the file cannot be made or written), what was
// kept is let go, a failure is logged, and holdsAll() is false from then on.
class KeptObject : public ISink {
public:
    static constexpr int64_t kMemoryLimit = 1 << 20;

    // spillFolder: where bytes beyond the limit go; empty keeps nothing
    // beyond the limit (and says nothing of it).
    explicit KeptObject(QString spillFolder, int64_t memoryLimit = kMemoryLimit);
    ~KeptObject() override;
    KeptObject(const KeptObject&) = delete;
    KeptObject& operator=(const KeptObject&) = delete;

    bool open() override { return true; }
    // The kept bytes stay until the object goes.
    void close() override {}
    // Takes all the bytes (returns length) whether or not they could be kept.
    int64_t write(const char* data, int64_t length) override;

    // Every byte written so far is held.
    bool holdsAll() const { return !dropped_; }
    // The count of bytes written.
    int64_t size() const { return total_; }
    bool inMemory() const { return !file_.valid(); }
    // A new source of the kept bytes from the first; a closed source starts
    // again from the first. Sources read this object and must not outlive it.
    std::unique_ptr<ISource> reader() const;

private:
    bool spill();
    // reason: why, for the log; empty for a drop that is no failure.
    void drop(const QString& reason);

    QString folder_;
    int64_t memoryLimit_;
    QByteArray memory_;
    platform::UniqueFd file_;
    bool dropped_ = false;
};
