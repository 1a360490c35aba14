#include "tests/engine/EngineTestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

using namespace enginetest;

namespace {

std::unique_ptr<QProcess> startService(const TempMachineRoot& root)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", root.path());
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(MORLUX_SVC_PATH, {"-d"});
    process->waitForStarted();
    return process;
}

int objectCount(const QString& storeFolder)
{
    int count = 0;
    QDirIterator it(dataRoot(storeFolder), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        count += isObjectName(name) ? 1 : 0;
    }
    return count;
}

}  // namespace

// The service is killed in the middle of its first backup; started again, it
// ends with every file's latest content stored, each version pointing at an
// object that restores to that content, and no queued file lost.
TEST(ServiceRestart, KilledInTheMiddleOfTheFirstBackupLosesNothing)
{
    TempMachineRoot root;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 96);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString folder = volume.mountPoint() + "/data";
    const QString storeFolder = storeDir.path() + "/store";
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i) {
        QByteArray bytes = QByteArray::number(i).repeated(200 + (i % 7) * 300);
        writeFileBytes(QString("%1/d%2/f%3.txt").arg(folder).arg(i % 30).arg(i), bytes);
    }
    QString error;
    ASSERT_TRUE(setUpLocalBackup(storeFolder, folder, &error)) << error.toStdString();

    auto first = startService(root);
    ASSERT_TRUE(waitUntil([&] { return objectCount(storeFolder) >= 300; }, 60000)) << "no objects stored";
    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    first->waitForFinished(5000);
    const int storedAtKill = objectCount(storeFolder);
    EXPECT_LT(storedAtKill, kFiles) << "the kill came too late to test anything";

    // While it is down one file changes.
    writeFileBytes(folder + "/d0/f0.txt", "changed while the service was down");

    auto second = startService(root);
    const bool settled = waitUntil(
        [&] {
            if (pendingRows() != 0)
                return false;
            const QMap<QString, QString> latest = latestByPath();
            if (latest.size() < kFiles)
                return false;
            const auto changed = restoredContent(storeFolder, latest.value(folder + "/d0/f0.txt"));
            return changed && *changed == "changed while the service was down";
        },
        120000);
    ::kill(static_cast<pid_t>(second->processId()), SIGTERM);
    second->waitForFinished(20000);
    ASSERT_TRUE(settled) << "pending rows left: " << pendingRows();

    const QMap<QString, QString> latest = latestByPath();
    const QMap<QString, QByteArray> files = filesBelow(folder);
    ASSERT_EQ(files.size(), kFiles);
    for (auto it = files.begin(); it != files.end(); ++it) {
        ASSERT_TRUE(latest.contains(it.key())) << "no version: " << it.key().toStdString();
        const auto content = restoredContent(storeFolder, latest.value(it.key()));
        ASSERT_TRUE(content.has_value()) << it.key().toStdString();
        ASSERT_EQ(*content, it.value()) << it.key().toStdString();
    }
    // Every version, old ones included, points at an object that restores.
    for (const Version& v : versions())
        ASSERT_TRUE(restoredContent(storeFolder, v.md5).has_value()) << v.name.toStdString();
}
