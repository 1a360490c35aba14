#pragma once

#include "platform/ChangeJournal.h"

#include <deque>

namespace platform {

// The bounded list of one recorder's records. USNs rise by one per record and
// never fall, also across journals. Losing a record that no read has handed
// out replaces the journal, so that no loss goes unseen.
class JournalRing {
public:
    explicit JournalRing(size_t capacity);

    // Gives the record its USN and keeps it; the oldest record goes when full.
    void append(JournalRecord record);
    // Starts a new journal: a new id, no records, USNs above every earlier one.
    void replace();

    JournalData data() const;
    bool read(uint64_t journalId, int64_t startUsn, size_t maxRecords,
              std::vector<JournalRecord>& records, int64_t* nextStart);

    size_t size() const { return records_.size(); }
    size_t capacity() const { return capacity_; }
    uint64_t replacements() const { return replacements_; }

    static uint64_t newJournalId();
    static int64_t timeBasedUsn();

private:
    bool mergesIntoNewest(const JournalRecord& record) const;

    size_t capacity_;
    std::deque<JournalRecord> records_;
    uint64_t journalId_;
    int64_t firstUsn_;
    int64_t nextUsn_;
    int64_t handedOutUpTo_;  // highest USN a read returned
    uint64_t replacements_ = 0;
};

}  // namespace platform
