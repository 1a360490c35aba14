/*
 * Holds change records in a deque with consecutive USNs, so a position becomes an index by
 * subtracting the front record's USN. append() numbers and stores records, and read() copies a
 * range out and advances handedOutUpTo_. That mark decides in append() whether a record may merge
 * into the newest one and whether the oldest may be dropped or forces a new journal.
 */
#include "platform/JournalRing.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace platform {

uint64_t JournalRing::newJournalId()
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    uint64_t id = 0;
    while (id == 0)
        id = generator() & 0x7FFFFFFFFFFFFFFFull;
    return id;
}

int64_t JournalRing::timeBasedUsn()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // At least 1, so that handedOutUpTo_, one below the first USN, is never negative.
    return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

JournalRing::JournalRing(size_t capacity)
    : capacity_(std::max<size_t>(1, capacity)),
      journalId_(newJournalId()),
      firstUsn_(timeBasedUsn()),
      nextUsn_(firstUsn_),
      handedOutUpTo_(firstUsn_ - 1)
{
}

void JournalRing::replace()
{
    records_.clear();
    journalId_ = newJournalId();
    // The gap of one keeps a position saved at the old next USN from reading on.
    firstUsn_ = std::max(timeBasedUsn(), nextUsn_ + 1);
    nextUsn_ = firstUsn_;
    handedOutUpTo_ = firstUsn_ - 1;
    ++replacements_;
}

// A data or attribute change of the item in the newest unread record adds no
// new meaning; dropping it keeps a busy writer from flooding the ring.
bool JournalRing::mergesIntoNewest(const JournalRecord& record) const
{
    constexpr uint32_t kMergeable = ReasonDataOverwrite | ReasonBasicInfoChange;
    if (records_.empty() || (record.reason & ~kMergeable) != 0)
        return false;
    const JournalRecord& newest = records_.back();
    // Once a read has returned the newest record, its reader would miss a merged change, so a new
    // record is needed.
    return newest.usn > handedOutUpTo_ && newest.frn == record.frn &&
           newest.parentFrn == record.parentFrn && (newest.reason & record.reason) == record.reason &&
           (newest.reason & (ReasonFileDelete | ReasonRenameOldName | ReasonClose)) == 0 &&
           newest.name == record.name;
}

void JournalRing::append(JournalRecord record)
{
    if (mergesIntoNewest(record))
        return;
    if (records_.size() == capacity_) {
        // With capacity 3, USNs 10 to 12 and a mark of 10, record 10 goes and the new one gets 13;
        // with a mark of 9 the journal is replaced.
        if (records_.front().usn > handedOutUpTo_) {
            replace();
        } else {
            records_.pop_front();
            firstUsn_ = records_.empty() ? nextUsn_ : records_.front().usn;
        }
    }
    record.usn = nextUsn_++;
    records_.push_back(std::move(record));
    firstUsn_ = records_.front().usn;
}

JournalData JournalRing::data() const
{
    return {journalId_, firstUsn_, nextUsn_};
}

bool JournalRing::read(uint64_t journalId, int64_t startUsn, size_t maxRecords,
                       std::vector<JournalRecord>& records, int64_t* nextStart)
{
    // A refused read leaves the output arguments and the mark untouched.
    if (journalId != journalId_ || startUsn < firstUsn_ || startUsn > nextUsn_)
        return false;
    // A start equal to nextUsn_ gives the index one past the end: the read succeeds with no
    // records.
    const size_t begin = records_.empty() ? 0 : size_t(startUsn - records_.front().usn);
    const size_t end = std::min(records_.size(), begin + maxRecords);
    for (size_t i = begin; i < end; ++i)
        records.push_back(records_[i]);
    // Reading an older range again must not lower the mark.
    if (end > begin)
        handedOutUpTo_ = std::max(handedOutUpTo_, records_[end - 1].usn);
    *nextStart = end > begin ? records_[end - 1].usn + 1 : startUsn;
    return true;
}

}  // namespace platform
