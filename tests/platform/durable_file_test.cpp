#include "platform/DurableFile.h"
#include "platform/SystemError.h"
#include "tests/support/TempMachineRoot.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

unsigned modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0xFFFF;
    return st.st_mode & 07777;
}

TEST(DurableFile, NewFileGetsExactlyTheModeAskedForWhateverTheUmask)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("f");
    const mode_t previous = ::umask(077);
    const bool made = platform::createNewFile(path.toStdString(), 0644);
    ::umask(previous);
    ASSERT_TRUE(made);
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(QFile(path).size(), 0);
}

TEST(DurableFile, NewFileRefusesATakenName)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("f");
    writeFileBytes(path, "keep");
    EXPECT_FALSE(platform::createNewFile(path.toStdString(), 0644));
    EXPECT_EQ(platform::lastError(), platform::ErrorAlreadyExists);
    EXPECT_EQ(readFileBytes(path), "keep");
}

TEST(DurableFile, ReplaceSwapsTheNameInOneStep)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath("new"), "new");
    writeFileBytes(dir.filePath("old"), "old");
    ASSERT_TRUE(platform::syncFile(dir.filePath("new").toStdString()));
    ASSERT_TRUE(platform::replaceFile(dir.filePath("new").toStdString(), dir.filePath("old").toStdString()));
    EXPECT_TRUE(platform::syncFolder(dir.path().toStdString()));
    EXPECT_EQ(readFileBytes(dir.filePath("old")), "new");
    EXPECT_FALSE(QFile::exists(dir.filePath("new")));
}

TEST(DurableFile, FailuresLeaveTheErrorNumber)
{
    QTemporaryDir dir;
    EXPECT_FALSE(platform::syncFile(dir.filePath("missing").toStdString()));
    EXPECT_EQ(platform::lastError(), platform::ErrorFileNotFound);
    EXPECT_FALSE(platform::replaceFile(dir.filePath("missing").toStdString(), dir.filePath("x").toStdString()));
    EXPECT_EQ(platform::lastError(), platform::ErrorFileNotFound);
    EXPECT_FALSE(platform::syncFolder(dir.filePath("missing").toStdString()));
}

}  // namespace
