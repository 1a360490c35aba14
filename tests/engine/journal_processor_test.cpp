#include "catalog/ICatalog.h"
#include "foundation/ServiceLog.h"
#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "service/BackupEngine.h"
#include "service/CatalogRegistry.h"
#include "service/JournalProcessor.h"
#include "foundation/state/EngineState.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace enginetest;

namespace {

// A protected folder whose volume went through one pass, so the catalog knows
// its folders; records are then handed to a processor by hand.
class JournalProcessorTest : public ::testing::Test {
protected:
    JournalProcessorTest() : volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

    void SetUp() override
    {
        SKIP_UNLESS_VOLUME(volume);
        engineState().stop = false;
        engineState().pause = false;
        folder = volume.mountPoint() + "/data";
        QDir().mkpath(folder);
        QString error;
        ASSERT_TRUE(setUpLocalBackup(storeDir.path() + "/store", folder, &error)) << error.toStdString();
        BackupEngine().backupPass(1);
        catalog = getCatalog();
        ASSERT_NE(catalog, nullptr);
        volid = volumeIdOf(volume.mountPoint() + "/");
        uint64_t frn = 0;
        ASSERT_TRUE(fileIdOf(folder, frn));
        folderFrn = frn;
    }

    bool feed(JournalProcessor& processor, const QString& name, int64_t usn, uint32_t reason,
              uint32_t attributes = 0)
    {
        platform::JournalRecord record;
        record.usn = usn;
        record.frn = 900000 + static_cast<uint64_t>(usn);
        record.parentFrn = folderFrn;
        record.reason = reason;
        record.attributes = attributes;
        record.name = name.toStdString();
        return processor.onRecord(UsnRecordRef{volume.mountPoint(), name, &record});
    }

    qint64 pendingNamed(const QString& name)
    {
        return DbReader(pendingDbPath()).number(QString("SELECT count(*) FROM file_pending WHERE name='%1'").arg(name));
    }

    TempMachineRoot root;
    LoopVolume volume;
    QTemporaryDir storeDir;
    QString folder;
    ICatalog* catalog = nullptr;
    QString volid;
    uint64_t folderFrn = 0;
};


}  // namespace

TEST_F(JournalProcessorTest, DataChangesQueueFilesThatPassTheFilters)
{
    struct Case {
        const char* name;
        uint32_t reason;
        bool queued;
    } cases[] = {
        {"overwritten.txt", platform::ReasonDataOverwrite, true},
        {"extended.txt", platform::ReasonDataExtend, true},
        {"truncated.txt", platform::ReasonDataTruncation, true},
        {"renamed-to.txt", platform::ReasonRenameNewName, true},
        {"renamed-from.txt", platform::ReasonRenameOldName, false},
        {"created-only.txt", platform::ReasonFileCreate, false},
        {"program.exe", platform::ReasonDataOverwrite, false},
        {"own.Tarvik.db3", platform::ReasonDataOverwrite, false},
    };
    JournalProcessor processor(catalog, volid, catalog->loadNextUsn(volid));
    int64_t usn = 100;
    for (const Case& c : cases)
        EXPECT_TRUE(feed(processor, c.name, usn++, c.reason)) << c.name;
    processor.flush();
    for (const Case& c : cases)
        EXPECT_EQ(pendingNamed(c.name), c.queued ? 1 : 0) << c.name;
    // The next read starts after the last record handled.
    EXPECT_EQ(catalog->loadNextUsn(volid), usn);
}

TEST_F(JournalProcessorTest, TheRecordAtTheSavedPositionIsHandled)
{
    // After a volume scan the saved position is the journal's next USN: the
    // first change after it is a record not seen before.
    const int64_t saved = catalog->loadNextUsn(volid);
    JournalProcessor processor(catalog, volid, saved);
    feed(processor, "first-after-scan.txt", saved, platform::ReasonDataOverwrite);
    processor.flush();
    EXPECT_EQ(pendingNamed("first-after-scan.txt"), 1);
    EXPECT_EQ(catalog->loadNextUsn(volid), saved + 1);
}

TEST_F(JournalProcessorTest, TheBatchIsWrittenPastAThousandWithItsPosition)
{
    JournalProcessor processor(catalog, volid, catalog->loadNextUsn(volid));
    for (int i = 0; i < 1001; ++i)
        feed(processor, QString("f%1.txt").arg(i), 5000 + i, platform::ReasonDataExtend);
    // The 1001st record wrote the batch without a flush from the caller.
    EXPECT_EQ(pendingRows(), 1001);
    EXPECT_EQ(catalog->loadNextUsn(volid), 5000 + 1000 + 1);
}

TEST_F(JournalProcessorTest, APassOfFolderRecordsOnlyStillSavesItsPosition)
{
    JournalProcessor processor(catalog, volid, catalog->loadNextUsn(volid));
    EXPECT_TRUE(feed(processor, "new-folder", 7000, platform::ReasonFileCreate, platform::kAttributeDirectory));
    EXPECT_TRUE(feed(processor, "other-folder", 7001, platform::ReasonFileCreate, platform::kAttributeDirectory));
    processor.flush();
    EXPECT_EQ(pendingRows(), 0);
    EXPECT_EQ(catalog->loadNextUsn(volid), 7002);
}

TEST_F(JournalProcessorTest, APositionNeverPassesRowsThatWereNotWritten)
{
    const int64_t saved = catalog->loadNextUsn(volid);
    JournalProcessor processor(catalog, volid, saved);
    feed(processor, "blocked.txt", saved, platform::ReasonDataOverwrite);
    {
        // Another program holds the pending database: the row cannot be written.
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "holder");
        other.setDatabaseName(pendingDbPath());
        ASSERT_TRUE(other.open());
        QSqlQuery hold(other);
        ASSERT_TRUE(hold.exec("BEGIN EXCLUSIVE"));
        processor.flush();
        hold.exec("ROLLBACK");
        other.close();
    }
    QSqlDatabase::removeDatabase("holder");
    EXPECT_EQ(pendingNamed("blocked.txt"), 0);
    EXPECT_EQ(catalog->loadNextUsn(volid), saved);

    // The next pass reads the record again and queues it.
    JournalProcessor again(catalog, volid, catalog->loadNextUsn(volid));
    feed(again, "blocked.txt", saved, platform::ReasonDataOverwrite);
    again.flush();
    EXPECT_EQ(pendingNamed("blocked.txt"), 1);
    EXPECT_EQ(catalog->loadNextUsn(volid), saved + 1);
}

// A batch written in the middle of a pass fails (another program holds the
// pending database past every retry, then lets go). The records after it and
// the end-of-pass flush must not move the position past the lost batch.
TEST_F(JournalProcessorTest, ABatchThatFailedInMidPassIsReadAgainByTheNextPass)
{
    const int64_t saved = catalog->loadNextUsn(volid);
    const qsizetype logStart = serviceLogText().size();
    const auto logged = [&](const QByteArray& text) { return serviceLogText().mid(logStart).contains(text); };

    std::atomic<bool> locked{false};
    std::atomic<bool> sawFailure{false};
    std::thread holder([&] {
        {
            QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "mid-pass-holder");
            other.setDatabaseName(pendingDbPath());
            if (other.open()) {
                QSqlQuery hold(other);
                locked = hold.exec("BEGIN EXCLUSIVE");
                // Let go once the flush has given up on a row.
                sawFailure = locked && testsupport::waitUntil([&] { return logged("***SQL ERROR:5"); }, 60000);
                hold.exec("ROLLBACK");
                other.close();
            }
        }
        QSqlDatabase::removeDatabase("mid-pass-holder");
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return locked.load(); }, testsupport::kEventLimitMs));

    const auto name = [](int i) { return QString("batch%1.txt").arg(i); };
    const int batch = int(JournalProcessor::kBatchLimit) + 1;
    JournalProcessor processor(catalog, volid, saved);
    for (int i = 0; i < batch; ++i)
        feed(processor, name(i), saved + i, platform::ReasonDataExtend);
    holder.join();
    ASSERT_TRUE(sawFailure);
    // What the pass reads after the failed batch, then its final flush.
    feed(processor, "after.txt", saved + batch, platform::ReasonDataExtend);
    processor.flush();
    EXPECT_EQ(catalog->loadNextUsn(volid), saved);
    EXPECT_TRUE(logged("Journal batch not queued; the next pass reads the journal again from USN:" +
                       QByteArray::number(qint64(saved))));

    // The next pass reads the same records and queues every file.
    JournalProcessor again(catalog, volid, catalog->loadNextUsn(volid));
    for (int i = 0; i < batch; ++i)
        EXPECT_TRUE(feed(again, name(i), saved + i, platform::ReasonDataExtend));
    EXPECT_TRUE(feed(again, "after.txt", saved + batch, platform::ReasonDataExtend));
    again.flush();
    EXPECT_EQ(pendingRows(), batch + 1);
    EXPECT_EQ(pendingNamed(name(0)), 1);
    EXPECT_EQ(pendingNamed("after.txt"), 1);
    EXPECT_EQ(catalog->loadNextUsn(volid), saved + batch + 1);
}
