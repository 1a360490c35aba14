/*
 * Checks the byte layout of the status record and the rules by which EngineState counts and saves
 * it. The first tests compare serialized records with bytes built by be64 and be32. The later ones
 * give an EngineState a fake clock, change its counters or status, and read the statistics file
 * back to see whether and what it wrote. The data folder has to be created first, since saving
 * does not make it.
 */
#include "foundation/state/EngineState.h"
#include "foundation/Settings.h"
#include "platform/UnixGroups.h"
#include "tests/support/TempMachineRoot.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Takes the top byte first: the shift runs 56, 48, down to 0. The unsigned cast keeps the bit
// pattern of negative values, so -4 gives seven ff bytes and fc.
QByteArray be64(qint64 v)
{
    QByteArray b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[i] = char((quint64(v) >> (56 - 8 * i)) & 0xff);
    return b;
}

QByteArray be32(qint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((quint32(v) >> (24 - 8 * i)) & 0xff);
    return b;
}

StatusRecord sampleRecord()
{
    // The fields hold different values so that two swapped ones would show up. lastProtected stays
    // unset, which is the null case.
    StatusRecord r;
    r.filesProtected = 1;
    r.bytesProtected = 0x0102030405060708;
    r.itemTotal = 3;
    r.itemsDone = -4;
    r.bytesStored = 5;
    r.copyBytesTotal = 6;
    r.copyBytesDone = 7;
    r.activityStart = 1700000000;
    r.status = StatusCopying;
    return r;
}

}  // namespace

TEST(StatusRecord, NullLastProtectedGivesTheSeventySixByteFile)
{
    const QByteArray bytes = sampleRecord().bytes(1800000000);
    // A null text is a count of ff ff ff ff with no characters after it. Eight 64-bit fields, that
    // count, the status (StatusCopying is 105) and the time of writing make 64 + 4 + 4 + 4 = 76
    // bytes.
    QByteArray expected = be64(1) + be64(0x0102030405060708) + be64(3) + be64(-4) + QByteArray(4, '\xff') + be64(5) +
                          be64(6) + be64(7) + be64(1700000000) + be32(105) + be32(1800000000);
    EXPECT_EQ(bytes.size(), 76);
    EXPECT_EQ(bytes.toHex(), expected.toHex());
}

TEST(StatusRecord, TextIsUtf16BigEndianWithByteCount)
{
    StatusRecord r = sampleRecord();
    r.lastProtected = "2026-12-17 03:22:31";
    const QByteArray bytes = r.bytes(0);
    // The text has 19 characters, so 38 bytes or 0x26, and the record grows from 76 to 114.
    // Everything after offset 36 moves by those 38 bytes.
    ASSERT_EQ(bytes.size(), 114);
    EXPECT_EQ(bytes.mid(32, 4).toHex(), QByteArray("00000026"));
    EXPECT_EQ(bytes.mid(36, 4), QByteArray("\0" "2\0" "0", 4));
    EXPECT_EQ(bytes.mid(36 + 38, 8), be64(5));

    r.lastProtected = "";
    EXPECT_EQ(r.bytes(0).mid(32, 4).toHex(), QByteArray("00000000"));
}

TEST(StatusRecord, TimesAreStoredAsThirtyTwoBitCounts)
{
    StatusRecord r;
    r.activityStart = 0x1'0000'0005;  // wraps as the 32-bit count does
    const QByteArray bytes = r.bytes(0x1'0000'0007);
    // With a null text the start time sits at 36 + 3 * 8 = 60. It fills eight bytes, but only its
    // low 32 bits survive, so 0x100000005 becomes 5.
    EXPECT_EQ(bytes.mid(60, 8), be64(5));
    EXPECT_EQ(bytes.mid(72, 4), be32(7));
}

TEST(EngineState, SaveRuleWritesAtMostOnceInElevenSeconds)
{
    TempMachineRoot root;
    EngineState state;
    int64_t clock = 1000;
    state.setClock([&clock] { return clock; });
    const QString file = statsFilePath();
    QDir().mkpath(root.path("/var/lib/Morlux/Tarvik"));

    state.countFile();
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(state.lastSave, 1000);
    // With the file gone, its mere existence tells whether a later call wrote it.
    QFile::remove(file);

    // Ten seconds after the save at 1000 is still too early; 1011 is the first time that writes
    // again.
    clock = 1010;
    state.countFile();
    state.addBytes(1);
    EXPECT_FALSE(QFileInfo::exists(file));

    clock = 1011;
    state.countFile();
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(state.lastSave, 1011);
    const QByteArray bytes = readFileBytes(file);
    // All three files are counted, including the one at 1010 whose save was held back.
    EXPECT_EQ(bytes.mid(24, 8), be64(3));    // itemsDone
    EXPECT_EQ(bytes.mid(72, 4), be32(1011));  // time of writing
}

// Saves that would write the bytes the file holds already may skip the
// write; anything else, or a file that went away, is written.
TEST(EngineState, EverySaveLeavesTheFileWithTheCurrentRecord)
{
    TempMachineRoot root;
    EngineState state;
    int64_t clock = 2000;
    state.setClock([&clock] { return clock; });
    const QString file = statsFilePath();
    QDir().mkpath(root.path("/var/lib/Morlux/Tarvik"));

    state.setStatus(StatusScanning);
    const QByteArray first = readFileBytes(file);
    ASSERT_FALSE(first.isEmpty());
    state.setStatus(StatusScanning);
    EXPECT_EQ(readFileBytes(file), first);

    // Remembering the last bytes is not enough to skip a write: the file itself must still be
    // there.
    QFile::remove(file);
    state.setStatus(StatusScanning);
    EXPECT_EQ(readFileBytes(file), first);

    state.setStatus(StatusIdle);
    EXPECT_NE(readFileBytes(file), first);
    state.setStatus(StatusScanning);
    EXPECT_EQ(readFileBytes(file), first);

    // Only the time of writing differs now, and that makes it a new record. A status change is
    // also not held back by the eleven-second rule, as one second is enough here.
    clock = 2001;
    state.setStatus(StatusScanning);
    EXPECT_EQ(readFileBytes(file).mid(72, 4), be32(2001));
}

TEST(EngineState, CountersFollowTheirRules)
{
    TempMachineRoot root;
    EngineState state;
    state.setClock([] { return 5; });

    state.countFile();
    EXPECT_EQ(state.stats.itemTotal, 1);
    EXPECT_EQ(state.stats.itemsDone, 1);

    // 95 + 10 passes the total of 100, so the total rises too, to 110 and not just to 105.
    state.stats.copyBytesTotal = 100;
    state.stats.copyBytesDone = 95;
    state.addBytes(10);
    EXPECT_EQ(state.stats.copyBytesDone, 105);
    EXPECT_EQ(state.stats.copyBytesTotal, 110);

    // Bytes taken back lower the done count only; the total keeps its raised value.
    state.addBytes(-30);
    EXPECT_EQ(state.stats.copyBytesDone, 75);
    EXPECT_EQ(state.stats.copyBytesTotal, 110);

    // Each tick goes straight into the state (75 + 25 = 100), and reset takes the same 25 back, as
    // for a read that has to start over.
    SourceReadTick tick(state);
    tick.tick(20);
    tick.tick(5);
    EXPECT_EQ(tick.total(), 25);
    EXPECT_EQ(state.stats.copyBytesDone, 100);
    tick.reset();
    EXPECT_EQ(tick.total(), 0);
    EXPECT_EQ(state.stats.copyBytesDone, 75);

    state.resetStats();
    EXPECT_EQ(state.stats.itemTotal, 0);
    EXPECT_EQ(state.stats.itemsDone, 0);
    EXPECT_EQ(state.stats.copyBytesTotal, 0);
    EXPECT_EQ(state.stats.copyBytesDone, 0);
    EXPECT_EQ(state.stats.activityStart, 5);
}

TEST(EngineState, SaveWithoutDataFolderChangesNothing)
{
    TempMachineRoot root;
    ::setenv("MORLUX_ROOT", root.path("/absent").toLocal8Bit().constData(), 1);
    EngineState state;
    state.setStatus(StatusScanning);
    // The status in memory changes even when there is no place to write the file.
    EXPECT_EQ(state.stats.status, StatusScanning);
    EXPECT_FALSE(QFileInfo::exists(root.path("/absent")));
}

TEST(EngineState, TransferIsBlockedWhilePausedOrStopping)
{
    // isTransferBlocked looks at the process-wide state, so the test uses that one and must clear
    // both flags for later tests.
    EngineState& state = engineState();
    EXPECT_FALSE(isTransferBlocked());
    state.pause = true;
    EXPECT_TRUE(isTransferBlocked());
    state.pause = false;
    state.stop = true;
    EXPECT_TRUE(isTransferBlocked());
    state.stop = false;
}

// The statistics are for the service and the administrators: the file is
// owner read-write, group read, of the administrators group, from the start.
TEST(EngineState, StatisticsFileIsClosedToOtherUsers)
{
    TempMachineRoot root;
    EngineState state;
    QDir().mkpath(root.path("/var/lib/Morlux/Tarvik"));
    const mode_t old = ::umask(0);  // a lax umask changes nothing
    state.setStatus(StatusScanning);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(statsFilePath().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only root can give a file to a group it does not belong to, so the group is checked just for
    // root, and only where the group exists.
    const auto admins = platform::groupIdOf(readAdministratorsGroup().toStdString());
    if (::geteuid() == 0 && admins) {
        EXPECT_EQ(st.st_gid, *admins);
    }
}
