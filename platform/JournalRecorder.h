#pragma once

#include "platform/ChangeJournal.h"
#include "platform/FileHandleInode.h"
#include "platform/JournalRing.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

struct fanotify_event_metadata;
struct file_handle;

namespace platform {

// Watches one mounted filesystem through fanotify and keeps its changes in a
// JournalRing. A reader thread moves events from the kernel into the ring;
// the destructor stops it at once through an eventfd.
class JournalRecorder {
public:
    // Null with the last error set when fanotify cannot watch the volume.
    static std::unique_ptr<JournalRecorder> start(const std::string& mountPoint, size_t capacity);
    ~JournalRecorder();
    JournalRecorder(const JournalRecorder&) = delete;
    JournalRecorder& operator=(const JournalRecorder&) = delete;

    JournalData data() const;
    bool read(uint64_t journalId, int64_t startUsn, size_t maxRecords,
              std::vector<JournalRecord>& records, int64_t* nextStart);

    // False once the reader thread has failed; such a recorder records nothing
    // more and must be replaced.
    bool healthy() const { return healthy_.load(); }

    // Events taken from the kernel so far (for measurements).
    uint64_t eventsSeen() const { return eventsSeen_.load(); }

private:
    JournalRecorder(const std::string& mountPoint, size_t capacity, UniqueFd fanotify, UniqueFd wake);
    void run();
    void takeEvents(const char* buffer, size_t length);
    void takeEvent(const fanotify_event_metadata& event, const char* bytes);
    bool placeNamelessEvent(const fanotify_event_metadata& event, const file_handle* item,
                            JournalRecord& record) const;

    FileHandleInode handles_;
    UniqueFd fanotify_;
    UniqueFd wake_;
    mutable std::mutex mutex_;
    JournalRing ring_;
    std::atomic<uint64_t> eventsSeen_{0};
    std::atomic<bool> healthy_{true};
    std::thread reader_;
};

}  // namespace platform
