/*
 * Runs the change journal against real changes on ext4, XFS and Btrfs volumes and checks the
 * records it gives back. A test first makes sure that a journal is running, by asking for its id
 * or next USN, then changes files, calls settle() to wait until the records have arrived, and
 * reads them into a Collector. When order or events are lost the journal is replaced, so several
 * tests compare journal ids before and after. One log is shared by the whole process and is
 * searched for the error lines that the readers write. Journals are stopped before their volume
 * goes away.
 */
#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "platform/JournalRecorder.h"
#include "service/ChangeJrnl.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QUuid>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <tuple>

using platform::JournalRecord;

namespace {

// A new UUID for every image: mkfs.btrfs refuses one that a just-released loop
// device may still carry.
QString freshUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A record copied by value, so that the results of several reads can be compared after the reads
// have ended.
struct Seen {
    int64_t usn;
    uint64_t frn;
    uint64_t parentFrn;
    uint32_t reason;
    uint32_t attributes;
    QString name;
};

// One onRecord serves both interfaces, so the same object can take records from ScanJnl and from
// ScanMFT.
class Collector : public NTFSChangeListener, public MFTRecordListener {
public:
    // The record is stored before the limit is checked. With stopAfter = 2 the first call returns
    // 1 < 2, true, and the second 2 < 2, false, which ends the read. A negative limit never stops
    // it.
    bool onRecord(const UsnRecordRef& ref) override
    {
        const JournalRecord& r = *ref.record;
        records.push_back({r.usn, r.frn, r.parentFrn, r.reason, r.attributes, ref.name});
        return stopAfter < 0 || int(records.size()) < stopAfter;
    }
    std::vector<Seen> records;
    int stopAfter = -1;
};

// lstat gives the number of a symbolic link itself, not of its target, which the comparison with
// the volume walk relies on.
uint64_t inodeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_ino;
}

// An existing file is emptied first. A failed ASSERT here leaves this helper only; the calling
// test goes on, marked as failed.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// For a position that must still be readable: a false result fails the test, and the exception for
// a replaced journal is passed on.
std::vector<Seen> scan(const QString& mount, int64_t from)
{
    Collector collector;
    EXPECT_TRUE(ScanJnl(mount, from, collector));
    return collector.records;
}

// Reads the journal that is current now from its start. A journal so small
// that it fills while this reads is started over by the recorder; the read
// then begins again on the new one.
std::vector<Seen> scanCurrent(const QString& mount)
{
    // Each attempt has a new Collector, so records of a journal that went away halfway are not
    // mixed with those of its successor. The exception of the 21st attempt is passed on.
    for (int attempt = 0;; ++attempt) {
        try {
            Collector collector;
            ScanJnl(mount, 0, collector);
            return collector.records;
        } catch (const MorluxException&) {
            if (attempt == 20)
                throw;
        }
    }
}

// Makes a marker file and waits until its record arrives: every change made
// before it is then in the journal too. A marker lost to a full kernel queue
// is followed by another.
void settle(const QString& mount)
{
    // Counts on through all tests of the process, so a marker name is not used twice and an old
    // record cannot end a new wait.
    static int counter = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kEventLimitMs);
    while (std::chrono::steady_clock::now() < giveUp) {
        const QString name = QString(".settle-%1").arg(++counter);
        writeFile(mount + "/" + name, {});
        // Each marker gets half a second. After that another is made, until the overall limit is
        // reached.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < deadline) {
            // Reads from the start on each pass instead of from a remembered position, so the wait
            // also works when the journal is replaced meanwhile.
            for (const Seen& s : scanCurrent(mount))
                if (s.name == name)
                    return;
            QThread::msleep(5);
        }
    }
    // FAIL returns from this function only; the caller continues with whatever has arrived.
    FAIL() << "the journal recorded no marker";
}

std::vector<Seen> withoutMarkers(std::vector<Seen> records)
{
    // Files made by a test must not begin with this prefix, or their records vanish from the
    // comparison too.
    std::erase_if(records, [](const Seen& s) { return s.name.startsWith(".settle-"); });
    return records;
}

std::string describe(const std::vector<Seen>& records)
{
    std::string text;
    for (const Seen& s : records)
        text += QString("  usn %1 frn %2 pfrn %3 reason %4 attr %5 '%6'\n")
                    .arg(s.usn).arg(s.frn).arg(s.parentFrn).arg(s.reason, 0, 16).arg(s.attributes, 0, 16)
                    .arg(s.name).toStdString();
    return text;
}

// Position of the first record at or after `from` that carries the reason bits.
int findRecord(const std::vector<Seen>& records, size_t from, uint32_t reason, uint64_t frn, uint64_t parentFrn,
               const QString& name, bool directory)
{
    // Further reason bits in a record do not matter, since merged events carry several; the ids,
    // the name and the kind must match exactly. Without a match the result is -1.
    for (size_t i = from; i < records.size(); ++i) {
        const Seen& s = records[i];
        if ((s.reason & reason) == reason && s.frn == frn && s.parentFrn == parentFrn && s.name == name &&
            ((s.attributes & platform::kAttributeDirectory) != 0) == directory)
            return int(i);
    }
    return -1;
}

// Set up once before the first test. All tests write to one log, so a line found in it may stem
// from an earlier test as well.
class JournalLog : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The temporary root comes before the log, so that the log folder is already looked up
        // beneath it.
        root_ = std::make_unique<TempMachineRoot>();
        ServiceLog::instance("MorluxSvc.log");
    }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<TempMachineRoot> root_;
};
// The pointer exists only to have the registration run before main. GoogleTest takes ownership of
// the environment and deletes it.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new JournalLog);

// A log that cannot be opened gives empty text, so a check for a line in it fails instead of
// passing unnoticed.
QString logText()
{
    QFile file(logFolder() + "/" + ServiceLog::instance().fileName());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Gives each test a new volume of the filesystem under test. Whether it could be mounted is not
// checked here, so every test begins with the skip macro.
class ChangeJournalOnVolume : public ::testing::TestWithParam<LoopVolume::Type> {
protected:
    void SetUp() override
    {
        volume_ = std::make_unique<LoopVolume>(GetParam(), freshUuid());
        mount_ = volume_->mountPoint();
    }
    // Runs before volume_ is destroyed, so the journal stops while its volume is still mounted.
    // The capacity holds for the whole process and is put back for the tests that follow.
    void TearDown() override
    {
        if (volume_->available())
            platform::stopChangeJournal(QFile::encodeName(mount_).toStdString());
        platform::setChangeJournalCapacity(platform::kDefaultJournalCapacity);
    }
    // Stopping leaves the volume without a journal, and asking for the id then starts a new one.
    void restartJournal()
    {
        platform::stopChangeJournal(QFile::encodeName(mount_).toStdString());
        GetJournalID(mount_);
    }

    std::unique_ptr<LoopVolume> volume_;
    QString mount_;
};

// GoogleTest builds test names from this text, so it must be unique and hold letters, digits and
// underscores only.
std::string typeName(const ::testing::TestParamInfo<LoopVolume::Type>& info)
{
    return LoopVolume::typeName(info.param).toStdString();
}

}  // namespace

TEST_P(ChangeJournalOnVolume, FolderAndFileChangesBecomeRecords)
{
    SKIP_UNLESS_VOLUME(*volume_);
    const uint64_t root = inodeOf(mount_);
    // This call also starts the journal, so it must stand before the first change. The position
    // returned is where the later read begins.
    const int64_t start = GetNextUsn(mount_);

    ASSERT_TRUE(QDir(mount_).mkdir("docs"));
    const uint64_t docs = inodeOf(mount_ + "/docs");
    writeFile(mount_ + "/docs/a.txt", "first");
    // The inode number is taken while the file exists. It stays the same through the renames and
    // is needed to recognise the record of the deletion.
    const uint64_t file = inodeOf(mount_ + "/docs/a.txt");
    {
        QFile append(mount_ + "/docs/a.txt");
        ASSERT_TRUE(append.open(QIODevice::Append));
        append.write(" and more");
    }
    ASSERT_EQ(::truncate(QFile::encodeName(mount_ + "/docs/a.txt").constData(), 2), 0);
    ASSERT_TRUE(QFile::rename(mount_ + "/docs/a.txt", mount_ + "/docs/b.txt"));
    ASSERT_EQ(::chmod(QFile::encodeName(mount_ + "/docs/b.txt").constData(), 0600), 0);
    ASSERT_TRUE(QDir(mount_).rename("docs", "papers"));
    ASSERT_EQ(::chmod(QFile::encodeName(mount_ + "/papers").constData(), 0700), 0);
    // A folder's own attribute change is placed while the folder exists.
    settle(mount_);
    ASSERT_TRUE(QFile::remove(mount_ + "/papers/b.txt"));
    ASSERT_TRUE(QDir(mount_).rmdir("papers"));
    settle(mount_);

    const auto records = withoutMarkers(scan(mount_, start));
    SCOPED_TRACE(describe(records));
    // USNs must rise strictly, even where merged events put the records out of the order in which
    // things happened.
    for (size_t i = 1; i < records.size(); ++i)
        EXPECT_GT(records[i].usn, records[i - 1].usn);

    using namespace platform;
    struct Step {
        uint32_t reason;
        uint64_t frn, parentFrn;
        QString name;
        bool directory;
    };
    // The folder keeps its inode number when renamed, so the file's parent is still docs after the
    // folder is called "papers". The chains below refer to these entries by index: an entry put in
    // or moved changes their meaning.
    const std::vector<Step> steps = {
        {ReasonFileCreate, docs, root, "docs", true},
        {ReasonFileCreate, file, docs, "a.txt", false},
        // Writes, the append and the truncation; the kernel may merge them.
        {ReasonDataOverwrite, file, docs, "a.txt", false},
        {ReasonClose, file, docs, "a.txt", false},
        {ReasonRenameOldName, file, docs, "a.txt", false},
        {ReasonRenameNewName, file, docs, "b.txt", false},
        {ReasonBasicInfoChange, file, docs, "b.txt", false},
        {ReasonRenameOldName, docs, root, "docs", true},
        {ReasonRenameNewName, docs, root, "papers", true},
        {ReasonBasicInfoChange, docs, root, "papers", true},
        {ReasonFileDelete, file, docs, "b.txt", false},
        {ReasonFileDelete, docs, root, "papers", true},
    };
    // The kernel merges queued events of one item and name into the earlier
    // one, so a record may carry the reasons of several steps and stand
    // before records of other names that happened in between.
    std::vector<int> found;
    // Each search starts at the first record, not after the previous find, because merging may
    // have moved a later step forward.
    for (const Step& step : steps) {
        found.push_back(findRecord(records, 0, step.reason, step.frn, step.parentFrn, step.name, step.directory));
        ASSERT_GE(found.back(), 0) << "no record " << std::hex << step.reason << " for " << step.name.toStdString();
    }
    // Only orders that survive merging are checked: the folder is made, renamed and removed (0, 8,
    // 11), the file likewise (1, 5, 10), its writing precedes its new name (2, 5), and the folder
    // has its new name before its mode changes (8, 9). Equal positions are allowed, as one record
    // may carry two steps.
    for (const std::vector<size_t>& chain : std::vector<std::vector<size_t>>{{0, 8, 11}, {1, 5, 10}, {2, 5}, {8, 9}}) {
        for (size_t i = 1; i < chain.size(); ++i)
            EXPECT_LE(found[chain[i - 1]], found[chain[i]]) << "steps " << chain[i - 1] << " and " << chain[i];
    }
}

TEST_P(ChangeJournalOnVolume, SavedPositionBelowOneReadsFromTheFirstUsn)
{
    SKIP_UNLESS_VOLUME(*volume_);
    // Starts the journal, so that the two files below are recorded.
    GetJournalID(mount_);
    writeFile(mount_ + "/one", "1");
    writeFile(mount_ + "/two", "2");
    settle(mount_);

    const auto fromZero = scan(mount_, 0);
    const auto fromMinusOne = scan(mount_, -1);
    ASSERT_FALSE(fromZero.empty());
    CChangeJrnl journal;
    ASSERT_TRUE(journal.init(mount_));
    platform::JournalData data;
    ASSERT_TRUE(journal.Query(data));
    EXPECT_EQ(fromZero.front().usn, data.firstUsn);
    // The settling marker's last records may still come in between the two
    // reads: the later read holds at least the earlier one's records.
    ASSERT_GE(fromMinusOne.size(), fromZero.size());
    for (size_t i = 0; i < fromZero.size(); ++i)
        EXPECT_EQ(fromMinusOne[i].usn, fromZero[i].usn) << "record " << i;

    // A saved USN of one or more starts exactly there.
    const int64_t middle = fromZero[1].usn;
    const auto fromMiddle = scan(mount_, middle);
    // Starting at the second record leaves out exactly one, and more may have been added since the
    // first read.
    ASSERT_GE(fromMiddle.size(), fromZero.size() - 1);
    EXPECT_EQ(fromMiddle.front().usn, middle);
    // At the next USN there is nothing to read, and the listener is not called.
    ASSERT_TRUE(journal.Query(data));
    EXPECT_TRUE(scan(mount_, data.nextUsn).empty());
}

TEST_P(ChangeJournalOnVolume, ListenerThatStopsEndsTheRead)
{
    SKIP_UNLESS_VOLUME(*volume_);
    GetJournalID(mount_);
    for (int i = 0; i < 5; ++i)
        writeFile(mount_ + QString("/f%1").arg(i), "x");
    settle(mount_);
    Collector collector;
    collector.stopAfter = 2;
    // A read ended by the listener is still a success: the result is true and the remaining
    // records are not delivered.
    EXPECT_TRUE(ScanJnl(mount_, 0, collector));
    EXPECT_EQ(collector.records.size(), 2u);
}

TEST_P(ChangeJournalOnVolume, RestartGivesANewJournalAndTheOldPositionFails)
{
    SKIP_UNLESS_VOLUME(*volume_);
    const uint64_t firstId = GetJournalID(mount_);
    writeFile(mount_ + "/before", "x");
    settle(mount_);
    // Two positions of the old journal are kept: the USN of its last record read, and the one that
    // would have come next. Neither may be accepted after the restart.
    const int64_t saved = scan(mount_, 0).back().usn;
    const int64_t nextBefore = GetNextUsn(mount_);

    restartJournal();
    EXPECT_NE(GetJournalID(mount_), firstId);
    // USNs go on rising from one journal to the next, so an old position cannot be taken for one
    // in the new journal.
    EXPECT_GT(GetNextUsn(mount_), nextBefore);
    for (const int64_t position : {saved, nextBefore}) {
        Collector collector;
        // Caught by hand because both the message and the code are checked, which EXPECT_THROW
        // does not offer.
        try {
            ScanJnl(mount_, position, collector);
            ADD_FAILURE() << "read from " << position << " of the old journal went through";
        } catch (const MorluxException& e) {
            EXPECT_EQ(e.message(), "Journal deleted, started over");
            EXPECT_EQ(e.code, -1);
        }
        EXPECT_TRUE(collector.records.empty());
    }
    EXPECT_TRUE(logText().contains("ChangeJrnl Init Error:1181"));
    // The first query after the stop found no journal and started one.
    EXPECT_TRUE(logText().contains("ChangeJrnl Query Error in CChangeJrnl::Query, err=1179"));
}

TEST_P(ChangeJournalOnVolume, LostRecordsGiveANewJournal)
{
    SKIP_UNLESS_VOLUME(*volume_);
    // The capacity is set before the restart, so that the new journal is created with it. Twenty
    // new files are then more than a journal of 8 can hold.
    platform::setChangeJournalCapacity(8);
    restartJournal();
    const uint64_t firstId = GetJournalID(mount_);
    const int64_t saved = GetNextUsn(mount_);
    for (int i = 0; i < 20; ++i)
        writeFile(mount_ + QString("/n%1").arg(i), "x");
    settle(mount_);

    EXPECT_NE(GetJournalID(mount_), firstId);
    Collector collector;
    // The saved position belongs to the journal that overflowed; reading on from it would silently
    // leave out changes.
    EXPECT_THROW(ScanJnl(mount_, saved, collector), MorluxException);
    // The new journal still reads from its own start.
    EXPECT_FALSE(scanCurrent(mount_).empty());
}

TEST_P(ChangeJournalOnVolume, VolumeWalkYieldsExactlyTheTree)
{
    SKIP_UNLESS_VOLUME(*volume_);
    QDir root(mount_);
    // The tree holds the cases a walk can get wrong: nested folders, an empty one, a link to a
    // folder and a file with two names.
    ASSERT_TRUE(root.mkpath("a/b/c"));
    ASSERT_TRUE(root.mkpath("empty"));
    writeFile(mount_ + "/top.txt", "t");
    writeFile(mount_ + "/a/b/inner.bin", "i");
    ASSERT_EQ(::symlink("a", QFile::encodeName(mount_ + "/link-to-a").constData()), 0);
    ASSERT_EQ(::link(QFile::encodeName(mount_ + "/top.txt").constData(),
                     QFile::encodeName(mount_ + "/a/hard.txt").constData()), 0);

    using Entry = std::tuple<uint64_t, uint64_t, QString, bool>;
    // The parent and name belong to the key because of the hard link: top.txt and a/hard.txt share
    // one inode number and must still appear as two entries.
    std::set<Entry> expected;
    // A std::function, so that the lambda can call itself by name for each folder.
    std::function<void(const QString&)> collect = [&](const QString& dir) {
        for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                             QDir::NoDotAndDotDot)) {
            // isDir() follows links. Without the second condition the contents of "a" would be
            // collected again through link-to-a, and the link would count as a folder.
            const bool isDir = info.isDir() && !info.isSymLink();
            expected.insert({inodeOf(info.filePath()), inodeOf(dir), info.fileName(), isDir});
            if (isDir)
                collect(info.filePath());
        }
    };
    // Collecting starts with the children, so the root folder is not among the expected entries
    // and the walk must not report it either.
    collect(mount_);

    Collector collector;
    ASSERT_TRUE(ScanMFT(mount_, collector));
    std::set<Entry> walked;
    for (const Seen& s : collector.records) {
        // A walk describes what exists rather than a change, so its records carry no position.
        EXPECT_EQ(s.usn, 0);
        // A failed insert means that the walk delivered the same entry twice, which comparing the
        // sets alone would hide.
        EXPECT_TRUE(walked.insert({s.frn, s.parentFrn, s.name, (s.attributes & 0x10) != 0}).second)
            << "twice: " << s.name.toStdString();
    }
    EXPECT_EQ(walked, expected);

    Collector first;
    first.stopAfter = 1;
    EXPECT_TRUE(ScanMFT(mount_, first));
    EXPECT_EQ(first.records.size(), 1u);
}

// Runs a recorder in a child process that is stopped while `changes` runs,
// so that the kernel queues (and merges) every event before the recorder
// reads any. Returns the journal ids before and after, or {0, 0}.
std::pair<uint64_t, uint64_t> journalAroundStoppedRecorder(const QString& mountPoint,
                                                           const std::function<void()>& changes)
{
    // One pipe for each direction: the child sends the journal id twice, and the parent sends one
    // byte to let it go on.
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
        return {0, 0};
    const std::string mount = QFile::encodeName(mountPoint).toStdString();
    const pid_t child = ::fork();
    if (child == 0) {
        // The recorder lives in the child because the stop signal halts a whole process; in this
        // one it would halt the test too.
        auto recorder = platform::JournalRecorder::start(mount, 1 << 20);
        uint64_t id = recorder ? recorder->data().journalId : 0;
        // Sending the first id also tells the parent that the recorder has started. An id of 0
        // means that it could not.
        [[maybe_unused]] ssize_t n = ::write(fromChild[1], &id, sizeof id);
        char go = 0;
        n = ::read(toChild[0], &go, 1);
        // Until the journal changes, or the reader has taken events and
        // then found no more for a while.
        const uint64_t first = id;
        uint64_t seen = 0;
        // Looks every 10 ms, at most 1000 times, so for about 10 s. It ends early when the id
        // changes, or when the event count is above 0 and has stood still for 20 looks, about 200
        // ms. An unchanged count of 0 does not count as quiet, since reading may not have begun.
        for (int quiet = 0, i = 0; recorder && i < 1000 && id == first && quiet < 20; ++i) {
            ::usleep(10000);
            id = recorder->data().journalId;
            const uint64_t now = recorder->eventsSeen();
            quiet = now > 0 && now == seen ? quiet + 1 : 0;
            seen = now;
        }
        n = ::write(fromChild[1], &id, sizeof id);
        ::_exit(0);
    }
    uint64_t before = 0;
    uint64_t after = 0;
    int status = 0;
    // The order matters: the first id shows that the recorder runs, then the child is stopped, and
    // waitpid with WUNTRACED returns once it really stands still. Changes made any earlier could
    // be read one by one, without queuing up.
    if (child > 0 && ::read(fromChild[0], &before, sizeof before) == ssize_t(sizeof before) &&
        ::kill(child, SIGSTOP) == 0 && ::waitpid(child, &status, WUNTRACED) == child) {
        changes();
        const char go = 1;
        // The child must be running again before it can take the byte. If any step fails the
        // second id becomes 0, which the callers can tell from a real one.
        if (::kill(child, SIGCONT) != 0 || ::write(toChild[1], &go, 1) != 1 ||
            ::read(fromChild[0], &after, sizeof after) != ssize_t(sizeof after))
            after = 0;
    }
    // Collects the ended child, so that no zombie process remains.
    if (child > 0)
        ::waitpid(child, &status, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        ::close(fd);
    return {before, after};
}

// A recorder that could not read while the kernel queue filled up lost
// events: that must show as a new journal.
TEST_P(ChangeJournalOnVolume, KernelQueueOverflowGivesANewJournal)
{
    SKIP_UNLESS_VOLUME(*volume_);
    // Text that cannot be read or is no number gives 0, which the next check catches.
    const int queueLimit = readFileBytes("/proc/sys/fs/fanotify/max_queued_events").trimmed().toInt();
    ASSERT_GT(queueLimit, 0);
    const auto [before, after] = journalAroundStoppedRecorder(mount_, [&] {
        // Each file has its own name, so its events cannot be merged with those of another. With a
        // limit of 16384, for example, 17384 files give more events than fit. Deleting each one at
        // once keeps the small volume from filling up.
        for (int i = 0; i < queueLimit + 1000; ++i) {
            const QByteArray path = QFile::encodeName(mount_ + QString("/q%1").arg(i));
            ::close(::creat(path.constData(), 0644));
            ::unlink(path.constData());
        }
    });
    ASSERT_NE(before, 0u);
    ASSERT_NE(after, 0u);
    EXPECT_NE(after, before);
}

// The kernel merges a folder's return to a name into its first event under
// that name, which puts it before the move away: the order is lost, and the
// recorder says so with a new journal. A file's moves lose nothing.
TEST_P(ChangeJournalOnVolume, FolderThatReturnsToItsNameGivesANewJournal)
{
    SKIP_UNLESS_VOLUME(*volume_);
    // Both are made before the child starts its recorder, so the moves alone are in its queue.
    ASSERT_TRUE(QDir(mount_).mkdir("x"));
    writeFile(mount_ + "/f", "f");
    const auto [fileBefore, fileAfter] = journalAroundStoppedRecorder(mount_, [&] {
        QFile::rename(mount_ + "/f", mount_ + "/g");
        QFile::rename(mount_ + "/g", mount_ + "/f");
    });
    ASSERT_NE(fileBefore, 0u);
    // The file goes from f to g and back just as the folder does below, but must leave the journal
    // as it is.
    EXPECT_EQ(fileAfter, fileBefore);
    const auto [before, after] = journalAroundStoppedRecorder(mount_, [&] {
        QDir(mount_).rename("x", "y");
        QDir(mount_).rename("y", "x");
    });
    ASSERT_NE(before, 0u);
    ASSERT_NE(after, 0u);
    EXPECT_NE(after, before);
}

// The recorder holds nothing open on the volume, so it can go away.
TEST_P(ChangeJournalOnVolume, RunningJournalDoesNotKeepTheVolumeBusy)
{
    SKIP_UNLESS_VOLUME(*volume_);
    GetJournalID(mount_);
    ASSERT_TRUE(QDir(mount_).mkdir("d"));
    // Puts a change to the folder itself through the recorder as well, so that handling it is
    // covered by the unmount that follows.
    ASSERT_EQ(::chmod(QFile::encodeName(mount_ + "/d").constData(), 0700), 0);
    settle(mount_);
    EXPECT_TRUE(volume_->unmount());
}

// Runs each TEST_P above once for every filesystem, with typeName giving the last part of the test
// name.
INSTANTIATE_TEST_SUITE_P(Filesystems, ChangeJournalOnVolume,
                         ::testing::Values(LoopVolume::Type::Ext4, LoopVolume::Type::Xfs, LoopVolume::Type::Btrfs),
                         typeName);

TEST(ChangeJournalOnBtrfs, SnapshotLeavesTheRootEntryAlone)
{
    // Snapshots exist on Btrfs alone, so this test stands outside the fixture and stops its
    // journal itself.
    LoopVolume volume(LoopVolume::Type::Btrfs, freshUuid());
    SKIP_UNLESS_VOLUME(volume);
    const QString mount = volume.mountPoint();
    // On Btrfs the top folder of a snapshot has the same inode number as that of the volume. A
    // record for the snapshot would therefore look like a change to the volume's own root.
    const uint64_t root = inodeOf(mount);
    ASSERT_TRUE(QDir(mount).mkdir("data"));
    writeFile(mount + "/data/kept.txt", "k");
    const int64_t start = GetNextUsn(mount);

    QString output;
    ASSERT_TRUE(runCommand("btrfs", {"subvolume", "snapshot", mount, mount + "/snap"}, &output))
        << output.toStdString();
    // One file inside the snapshot, which must not show, and one beside it, which must. The second
    // proves that the journal still records after the snapshot was made.
    writeFile(mount + "/snap/inside.txt", "in the snapshot");
    writeFile(mount + "/data/after.txt", "a");
    settle(mount);

    const auto records = withoutMarkers(scan(mount, start));
    SCOPED_TRACE(describe(records));
    for (const Seen& s : records) {
        EXPECT_NE(s.frn, root) << s.name.toStdString();
        EXPECT_NE(s.name, "snap");
        EXPECT_NE(s.name, "inside.txt");
    }
    EXPECT_GE(findRecord(records, 0, platform::ReasonFileCreate, inodeOf(mount + "/data/after.txt"),
                         inodeOf(mount + "/data"), "after.txt", false), 0);

    // The walk has to keep to the same border as the journal: neither the snapshot nor its
    // contents may appear.
    Collector walk;
    ASSERT_TRUE(ScanMFT(mount, walk));
    for (const Seen& s : walk.records) {
        EXPECT_NE(s.frn, root) << s.name.toStdString();
        EXPECT_NE(s.name, "snap");
        EXPECT_NE(s.name, "inside.txt");
    }
    // Removing the snapshot is a change in the root folder as well, and must not yield a record
    // for the root either.
    ASSERT_TRUE(runCommand("btrfs", {"subvolume", "delete", mount + "/snap"}, &output)) << output.toStdString();
    settle(mount);
    for (const Seen& s : scan(mount, start))
        EXPECT_NE(s.frn, root) << s.name.toStdString();
    platform::stopChangeJournal(QFile::encodeName(mount).toStdString());
}

TEST(ChangeJournalVolumes, EachVolumeHasItsOwnJournal)
{
    LoopVolume first(LoopVolume::Type::Ext4, freshUuid());
    LoopVolume second(LoopVolume::Type::Ext4, freshUuid());
    SKIP_UNLESS_VOLUME(first);
    SKIP_UNLESS_VOLUME(second);
    // Asking for both ids also starts both journals before any file is written.
    EXPECT_NE(GetJournalID(first.mountPoint()), GetJournalID(second.mountPoint()));
    writeFile(first.mountPoint() + "/only-on-first", "1");
    writeFile(second.mountPoint() + "/only-on-second", "2");
    settle(first.mountPoint());
    settle(second.mountPoint());
    // Reads from the start of each journal, so a record that went to the wrong volume would show
    // under its foreign name.
    for (const Seen& s : withoutMarkers(scan(first.mountPoint(), 0)))
        EXPECT_EQ(s.name, "only-on-first");
    for (const Seen& s : withoutMarkers(scan(second.mountPoint(), 0)))
        EXPECT_EQ(s.name, "only-on-second");
    // Both roots are inode 2: the journal tells them apart by volume only.
    EXPECT_EQ(inodeOf(first.mountPoint()), inodeOf(second.mountPoint()));
    platform::stopChangeJournal(QFile::encodeName(first.mountPoint()).toStdString());
    platform::stopChangeJournal(QFile::encodeName(second.mountPoint()).toStdString());
}

TEST(ChangeJournalFailures, PathThatIsNoMountedVolumeFailsAsTheReaderSays)
{
    QTemporaryDir dir;
    // An existing folder that is not a mount point; further down a path that does not exist is
    // tried as well.
    const QString notAVolume = dir.path() + "/folder";
    ASSERT_TRUE(QDir().mkpath(notAVolume));
    Collector collector;
    // The two scans report failure by returning false, while GetNextUsn and GetJournalID throw.
    // Callers have to handle both ways.
    EXPECT_FALSE(ScanJnl(notAVolume, 0, collector));
    EXPECT_FALSE(ScanMFT(notAVolume, collector));
    EXPECT_TRUE(collector.records.empty());
    try {
        GetNextUsn(notAVolume);
        ADD_FAILURE() << "GetNextUsn went through";
    } catch (const MorluxException& e) {
        EXPECT_EQ(e.message(), "Journal Init Failed");
    }
    try {
        GetJournalID(dir.path() + "/missing");
        ADD_FAILURE() << "GetJournalID went through";
    } catch (const MorluxException& e) {
        EXPECT_EQ(e.message(), "Journal Init Failed");
    }
    const QString log = logText();
    // The number tells the cases apart: 87 for the folder that is no volume, 2 for the path that
    // does not exist.
    EXPECT_TRUE(log.contains("ScanJnl, cj.init() failed, err=87"));
    EXPECT_TRUE(log.contains("ScanMFT, create journal failed, err=87"));
    EXPECT_TRUE(log.contains("GetNextUsn, cj.init failed, err=87"));
    EXPECT_TRUE(log.contains("GetJournalID, cj.init failed, err=2"));
}

// /proc is a mounted volume that fanotify cannot watch: the journal cannot be
// started, and every reader fails as it says.
TEST(ChangeJournalFailures, VolumeWhoseJournalCannotStart)
{
    // Opening succeeds for a mounted volume even if no journal can run on it, so this only asks
    // whether /proc is mounted.
    if (!platform::openChangeJournal("/proc"))
        GTEST_SKIP() << "/proc is not a mount here";
    Collector collector;
    EXPECT_FALSE(ScanJnl("/proc", 0, collector));
    EXPECT_FALSE(ScanMFT("/proc", collector));
    EXPECT_TRUE(collector.records.empty());
    try {
        // Opening works here and the query fails, so the message differs from the "Journal Init
        // Failed" of a path that is no volume.
        GetNextUsn("/proc");
        ADD_FAILURE() << "GetNextUsn went through";
    } catch (const MorluxException& e) {
        EXPECT_EQ(e.message(), "Journal Query Failed");
        EXPECT_EQ(e.code, -1);
    }
    const QString log = logText();
    // The query finds no journal, and then the attempt to create one fails. The other numbers are
    // left open, since they depend on the error that the system gives.
    EXPECT_TRUE(log.contains("ChangeJrnl Query Error in CChangeJrnl::Query, err=1179"));
    EXPECT_TRUE(log.contains("ChangeJrnl Create in CChangeJrnl::create, err="));
    EXPECT_TRUE(log.contains("ScanJnl Initialize failed, err="));
    EXPECT_TRUE(log.contains("ScanMFT Initialize failed, err="));
    EXPECT_TRUE(log.contains("GetNextUsn error, err="));
}
