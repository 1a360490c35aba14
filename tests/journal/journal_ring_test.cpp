/*
 * Exercises a ring of change records with a fixed capacity, whose positions rise by one for each
 * new record and are valid only together with the current journal id. The tests append made-up
 * records, take a snapshot with data() and compare ids, positions and read results with it.
 * Reading changes the ring's later behaviour: it decides whether an overflow keeps the journal or
 * starts a new one, and whether a repeated change merges. The order of append, data and read calls
 * is therefore part of what each test checks.
 */
#include "platform/JournalRing.h"

#include <gtest/gtest.h>

using platform::JournalRecord;
using platform::JournalRing;

namespace {

// Parent and default name are fixed, so two calls with the same frn and reason give equal records,
// which the merge test relies on.
JournalRecord record(uint64_t frn, uint32_t reason, const std::string& name = "f")
{
    JournalRecord r;
    r.frn = frn;
    r.parentFrn = 2;
    r.reason = reason;
    r.name = name;
    return r;
}

// The limit of 1000 is far above any capacity used here, so one call reads everything from start
// on. It also marks those records as read, and some tests call it for that effect alone.
std::vector<JournalRecord> readAll(JournalRing& ring, int64_t start, int64_t* next = nullptr)
{
    std::vector<JournalRecord> out;
    int64_t after = 0;
    EXPECT_TRUE(ring.read(ring.data().journalId, start, 1000, out, &after));
    if (next)
        *next = after;
    return out;
}

}  // namespace

TEST(JournalRing, NumbersRecordsUpwardAndReadsFromAnyKeptPosition)
{
    JournalRing ring(16);
    const auto start = ring.data();
    EXPECT_GT(start.journalId, 0u);
    // Keeps the id positive when it is held as a signed 64-bit number.
    EXPECT_LT(start.journalId, 1ull << 63);
    EXPECT_EQ(start.firstUsn, start.nextUsn);
    for (uint64_t i = 1; i <= 5; ++i)
        ring.append(record(i, platform::ReasonFileCreate));
    const auto data = ring.data();
    EXPECT_EQ(data.nextUsn, data.firstUsn + 5);

    int64_t next = 0;
    auto all = readAll(ring, data.firstUsn, &next);
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].usn, data.firstUsn + int64_t(i));
    EXPECT_EQ(next, data.nextUsn);

    auto tail = readAll(ring, data.firstUsn + 3, &next);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].frn, 4u);
    // nextUsn itself is a valid start: the read succeeds, returns nothing and stays in place.
    EXPECT_TRUE(readAll(ring, data.nextUsn, &next).empty());
    EXPECT_EQ(next, data.nextUsn);

    std::vector<JournalRecord> out;
    // With a limit of 2 the returned position is first + 2, where the next read would go on.
    EXPECT_TRUE(ring.read(data.journalId, data.firstUsn, 2, out, &next));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(next, data.firstUsn + 2);
}

TEST(JournalRing, RefusesPositionsOutsideTheJournalAndOtherJournalIds)
{
    JournalRing ring(16);
    ring.append(record(1, platform::ReasonFileCreate));
    const auto data = ring.data();
    std::vector<JournalRecord> out;
    int64_t next = 0;
    EXPECT_FALSE(ring.read(data.journalId, data.firstUsn - 1, 10, out, &next));
    EXPECT_FALSE(ring.read(data.journalId, data.nextUsn + 1, 10, out, &next));
    EXPECT_FALSE(ring.read(data.journalId ^ 1, data.firstUsn, 10, out, &next));
    EXPECT_TRUE(out.empty());
}

TEST(JournalRing, DroppingReadRecordsKeepsTheJournal)
{
    JournalRing ring(4);
    for (uint64_t i = 1; i <= 4; ++i)
        ring.append(record(i, platform::ReasonFileCreate));
    const auto before = ring.data();
    // All four records count as read now, so the fifth append may drop the oldest one and keep the
    // id.
    readAll(ring, before.firstUsn);
    ring.append(record(5, platform::ReasonFileCreate));
    const auto after = ring.data();
    EXPECT_EQ(after.journalId, before.journalId);
    EXPECT_EQ(after.firstUsn, before.firstUsn + 1);
    std::vector<JournalRecord> out;
    int64_t next = 0;
    // A position whose record is gone can no longer be read from.
    EXPECT_FALSE(ring.read(after.journalId, before.firstUsn, 10, out, &next));
}

TEST(JournalRing, DroppingUnreadRecordsStartsANewJournalAboveTheOld)
{
    JournalRing ring(4);
    for (uint64_t i = 1; i <= 4; ++i)
        ring.append(record(i, platform::ReasonFileCreate));
    const auto before = ring.data();
    // Nothing was read, so this overflow loses a record no reader has seen; the new journal starts
    // with record 5 alone.
    ring.append(record(5, platform::ReasonFileCreate));
    const auto after = ring.data();
    EXPECT_NE(after.journalId, before.journalId);
    EXPECT_GT(after.firstUsn, before.nextUsn);
    EXPECT_EQ(ring.replacements(), 1u);
    auto kept = readAll(ring, after.firstUsn);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].frn, 5u);
    std::vector<JournalRecord> out;
    int64_t next = 0;
    EXPECT_FALSE(ring.read(before.journalId, before.nextUsn, 10, out, &next));
}

TEST(JournalRing, ReplacedJournalNeverReadsOnFromTheOldNextUsn)
{
    JournalRing ring(8);
    ring.append(record(1, platform::ReasonFileCreate));
    const auto before = ring.data();
    ring.replace();
    const auto after = ring.data();
    EXPECT_NE(after.journalId, before.journalId);
    EXPECT_GT(after.firstUsn, before.nextUsn);
    std::vector<JournalRecord> out;
    int64_t next = 0;
    // Here the new id is paired with the old position, so only the gap between the two journals
    // makes the read fail.
    EXPECT_FALSE(ring.read(after.journalId, before.nextUsn, 10, out, &next));
}

TEST(JournalRing, RepeatedChangesOfTheNewestUnreadRecordMerge)
{
    JournalRing ring(16);
    ring.append(record(7, platform::ReasonDataOverwrite));
    ring.append(record(7, platform::ReasonDataOverwrite));
    EXPECT_EQ(ring.size(), 1u);
    ring.append(record(7, platform::ReasonClose));
    // The newest record is now the close, so this change finds no equal neighbour and becomes the
    // third record.
    ring.append(record(7, platform::ReasonDataOverwrite));
    EXPECT_EQ(ring.size(), 3u);
    readAll(ring, ring.data().firstUsn);
    // Once read, the same change is a new record again.
    ring.append(record(7, platform::ReasonDataOverwrite));
    EXPECT_EQ(ring.size(), 4u);
    // A different frn does not merge, although the record before it is unread and has the same
    // reason.
    ring.append(record(8, platform::ReasonDataOverwrite));
    EXPECT_EQ(ring.size(), 5u);
}
