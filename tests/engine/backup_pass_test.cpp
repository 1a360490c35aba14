#include "catalog/ICatalog.h"
#include "foundation/VolumeHelpers.h"
#include "platform/ChangeJournal.h"
#include "service/CatalogRegistry.h"
#include "service/state/EngineState.h"
#include "tests/engine/EnginePassFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace enginetest;

namespace {

class BackupPassTest : public EnginePassFixture {
protected:
    QString volid() const { return volumeIdOf(volume.mountPoint() + "/"); }

    // Every file below the folder whose type is stored has a latest version
    // whose object restores to the file's bytes now.
    // Files named in waiting may hold an older version; they are not checked.
    void expectEveryFileStored(const QStringList& notStored = {}, const QStringList& waiting = {})
    {
        const QMap<QString, QString> latest = latestByPath();
        const QMap<QString, QByteArray> files = filesBelow(folder);
        for (auto it = files.begin(); it != files.end(); ++it) {
            const QString name = QFileInfo(it.key()).fileName();
            if (waiting.contains(name))
                continue;
            if (notStored.contains(name)) {
                EXPECT_FALSE(latest.contains(it.key())) << it.key().toStdString();
                continue;
            }
            if (it.value().isEmpty())
                continue;
            ASSERT_TRUE(latest.contains(it.key())) << "no version: " << it.key().toStdString();
            const auto content = restoredContent(storeFolder, latest.value(it.key()));
            ASSERT_TRUE(content.has_value()) << "no object for " << it.key().toStdString();
            EXPECT_EQ(*content, it.value()) << it.key().toStdString();
        }
    }
};

QByteArray contentOf(const QString& seed, int size = 3000)
{
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += seed.toUtf8() + QByteArray::number(bytes.size()) + ' ';
    return bytes;
}

}  // namespace

TEST_F(BackupPassTest, ProtectingAFolderStoresItsFilesAndAnEditComesInTheNextPass)
{
    write("a.txt", contentOf("alpha"));
    write("sub/b.txt", contentOf("beta"));
    write("same1.txt", contentOf("same"));
    write("sub/same2.txt", contentOf("same"));
    write("mail.pst", contentOf("mailbox"));
    write("tool.exe", contentOf("program"));
    write("empty.txt", QByteArray());
    protect();
    pass();

    // The dynamic type is stored by the shadow-copy stage: its queued row
    // makes the volume due although nothing else was stored before.
    expectEveryFileStored({"tool.exe"});
    const QString sameMd5 = latestByPath().value(folder + "/same1.txt");
    EXPECT_EQ(latestByPath().value(folder + "/sub/same2.txt"), sameMd5);
    DbReader catalog(catalogDbPath());
    EXPECT_EQ(catalog.number(QString("SELECT rcnt FROM image WHERE md5='%1'").arg(sameMd5)), 2);
    EXPECT_EQ(catalog.number(QString("SELECT count(*) FROM image WHERE md5='%1'").arg(sameMd5)), 1);
    DbReader pending(pendingDbPath());
    EXPECT_EQ(pending.number("SELECT count(*) FROM file_pending WHERE name='tool.exe'"), 0);
    EXPECT_EQ(pendingRows(), 0);

    // Until the stage is due again, a changed dynamic file waits in the queue.
    const int before = versions().size();
    write("a.txt", contentOf("alpha, edited"));
    write("new/c.txt", contentOf("gamma"));
    write("later.exe", contentOf("another program"));
    const QString mailMd5 = latestByPath().value(folder + "/mail.pst");
    write("mail.pst", contentOf("mailbox, edited"));
    pass();
    expectEveryFileStored({"tool.exe", "later.exe"}, {"mail.pst"});
    EXPECT_EQ(latestByPath().value(folder + "/mail.pst"), mailMd5);
    EXPECT_EQ(versions().size(), before + 2);
    EXPECT_EQ(pending.number("SELECT count(*) FROM file_pending WHERE name='mail.pst'"), 1);
    EXPECT_EQ(pendingRows(), 1);
}

TEST_F(BackupPassTest, ChangesMadeWhileStoppedAreFoundAtTheNextStart)
{
    write("keep.txt", contentOf("keep"));
    write("edit.txt", contentOf("edit"));
    write("gone.txt", contentOf("gone"));
    write("old-name.txt", contentOf("renamed file"));
    write("folder/inner.txt", contentOf("inner"));
    write("folder/deep/leaf.txt", contentOf("leaf"));
    protect();
    pass();
    expectEveryFileStored();

    // The service stops: its journal ends with it.
    platform::stopChangeJournal(volume.mountPoint().toStdString());
    write("edit.txt", contentOf("edit, while stopped"));
    write("added.txt", contentOf("added while stopped"));
    QFile::remove(folder + "/gone.txt");
    QFile::rename(folder + "/old-name.txt", folder + "/new-name.txt");
    QDir().rename(folder + "/folder", folder + "/moved");
    write("moved/inner.txt", contentOf("inner, edited after the folder moved"));
    write("moved/deep/fresh.txt", contentOf("fresh in a moved folder"));

    pass();
    expectEveryFileStored();
}

TEST_F(BackupPassTest, JournalOverflowLosesNoChange)
{
    platform::setChangeJournalCapacity(64);
    write("first.txt", contentOf("first"));
    protect();
    pass();
    expectEveryFileStored();

    for (int i = 0; i < 300; ++i)
        write(QString("burst/f%1.txt").arg(i), contentOf(QString("burst %1").arg(i), 200));
    write("first.txt", contentOf("first, edited in the burst"));
    // The lost records make a new journal: a volume scan and a walk of the
    // protected folder find what they held.
    pass();
    expectEveryFileStored();
    EXPECT_EQ(pendingRows(), 0);
}

TEST_F(BackupPassTest, JournalReadFailureLosesNoChange)
{
    write("one.txt", contentOf("one"));
    protect();
    pass();
    expectEveryFileStored();

    write("one.txt", contentOf("one, edited"));
    write("two/two.txt", contentOf("two"));
    // A position the journal does not hold: the read fails.
    ICatalog* catalog = getCatalog();
    ASSERT_NE(catalog, nullptr);
    ASSERT_TRUE(catalog->saveNextUsn(volid(), qint64(1) << 40));
    pass();
    expectEveryFileStored();
    EXPECT_EQ(pendingRows(), 0);
}

TEST_F(BackupPassTest, StopDuringTheDrainStillWaitsForEveryJob)
{
    for (int i = 0; i < 400; ++i)
        write(QString("bulk/f%1.bin").arg(i), contentOf(QString("bulk %1").arg(i), 64 * 1024));
    protect();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done) {
            {
                std::lock_guard lock(engineState().mutex);
                if (engineState().stats.itemsDone > 20)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        engineState().stop = true;
    });
    pass();
    done = true;
    stopper.join();
    {
        std::lock_guard lock(engineState().mutex);
        EXPECT_EQ(engineState().outstandingJobs, 0);
    }
    engineState().stop = false;
    // What the stop cut short is stored by the next pass, none of it lost.
    pass();
    expectEveryFileStored();
    EXPECT_EQ(pendingRows(), 0);
}
