#include "catalog/DBCatalog.h"
#include "tests/engine/EnginePassFixture.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace enginetest;

namespace {

// Where the child notes that it reached the kill; set before the fork.
std::string gKillMark;
int gBatchesBeforeKill = 0;

// Inside the catalog transaction of a version batch, after its rows were
// written and before the commit: the chosen batch ends the process there.
void killInsideChosenBatch()
{
    if (--gBatchesBeforeKill > 0)
        return;
    const int mark = ::open(gKillMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (mark >= 0)
        ::close(mark);
    ::raise(SIGKILL);
}

QByteArray contentOf(int i)
{
    // Some files share their content, so batches also hold versions of
    // content another file stored.
    return QByteArray::number(i % 1700).repeated(40 + (i % 11) * 25);
}

class BatchCrash : public EnginePassFixture {};

}  // namespace

// The pass is killed with SIGKILL in the middle of a batch commit (rows written,
// not committed) with the earlier batches committed and more objects stored
// than any committed row names. What the catalog says then names only objects
// that exist and decode to the file's content; the next pass stores every file.
TEST_F(BatchCrash, KilledInsideABatchCommitLeavesNoRowWithoutItsObject)
{
    constexpr int kFiles = 2600;
    for (int i = 0; i < kFiles; ++i)
        write(QString("d%1/f%2.txt").arg(i % 40).arg(i), contentOf(i));
    protect();

    const struct {
        const char* name;
        int batch;  // the batch whose commit is cut
    } cases[] = {{"the first batch", 1}, {"a later batch", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gKillMark = (storeDir.path() + QString("/killed-%1").arg(c.batch)).toStdString();
        gBatchesBeforeKill = c.batch;
        const int code = runInChild([this] {
            DBCatalog::beforeFlushCommit = killInsideChosenBatch;
            pass();
            return 0;
        });
        ASSERT_EQ(code, -1) << "the pass was to die by the signal";
        ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(gKillMark))) << "the kill was not inside a batch commit";

        const QMap<QString, QByteArray> files = filesBelow(folder);
        const QMap<QString, QString> latest = latestByPath();
        EXPECT_LT(latest.size(), kFiles) << "the kill came after every version was committed";
        for (const Version& v : versions())
            ASSERT_TRUE(restoredContent(storeFolder, v.md5).has_value()) << "row without its object: " << v.name.toStdString();
        for (auto it = latest.begin(); it != latest.end(); ++it)
            ASSERT_EQ(restoredContent(storeFolder, it.value()), files.value(it.key())) << it.key().toStdString();
    }

    // Started again in this process: every file is stored.
    pass();
    EXPECT_EQ(pendingRows(), 0);
    const QMap<QString, QString> latest = latestByPath();
    const QMap<QString, QByteArray> files = filesBelow(folder);
    ASSERT_EQ(files.size(), kFiles);
    for (auto it = files.begin(); it != files.end(); ++it) {
        ASSERT_TRUE(latest.contains(it.key())) << "no version: " << it.key().toStdString();
        ASSERT_EQ(restoredContent(storeFolder, latest.value(it.key())), it.value()) << it.key().toStdString();
    }
    for (const Version& v : versions())
        ASSERT_TRUE(restoredContent(storeFolder, v.md5).has_value()) << v.name.toStdString();
}
