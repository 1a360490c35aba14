#include "tests/engine/EngineTestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include "foundation/ServiceLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WaitUntil.h"

#include <QFileInfo>

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// The real service in a mount namespace of its own whose root is the given
// volume: the volume is the only one mounted at "/" there. The programs and
// their libraries, the machine's device, process and system folders, and the
// folders the test shares with the service (the machine root, the store) are
// bound into the volume at their own paths; then the volume becomes the root
// (pivot_root) and the old root is let go.
class ServiceOnRootVolume {
public:
    ServiceOnRootVolume(const QString& volume, const QStringList& sharedFolders) : volume_(volume.toStdString())
    {
        for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(top, target, sizeof target - 1);
            if (length > 0)
                links_.push_back({std::string(target, size_t(length)), top});
            else if (QFileInfo(QString::fromLatin1(top)).isDir())
                binds_.push_back(top);
        }
        for (const char* top : {"/usr", "/etc", "/dev", "/proc", "/sys"})
            binds_.push_back(top);
        for (const QString& folder : sharedFolders)
            binds_.push_back(QDir::cleanPath(folder).toStdString());
        for (const std::string& bind : binds_)
            QDir().mkpath(volume + QString::fromStdString(bind));
        for (const auto& [target, link] : links_)
            ::symlink(target.c_str(), (volume_ + link).c_str());
        QDir().mkpath(volume + "/tmp");
        ::chmod((volume_ + "/tmp").c_str(), 01777);
        QDir().mkpath(volume + "/.old-root");
    }
    ~ServiceOnRootVolume() { stop(); }

    // Whether this machine lets a process take a mount namespace of its own.
    static bool namespacesAllowed() { return runInChild([] { return ::unshare(CLONE_NEWNS) == 0 ? 0 : 1; }) == 0; }

    // Empty when the service runs; otherwise the step that failed.
    std::string start()
    {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return "pipe";
        const std::string program = MORLUX_SVC_PATH;
        pid_ = startInChild([&] {
            ::close(report[0]);
            const auto fail = [&](const char* step) {
                const std::string text = std::string(step) + ": " + std::strerror(errno);
                (void)!::write(report[1], text.data(), text.size());
                return 1;
            };
            if (::unshare(CLONE_NEWNS) != 0)
                return fail("unshare");
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return fail("making / private");
            for (const std::string& bind : binds_) {
                if (::mount(bind.c_str(), (volume_ + bind).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                    return fail(bind.c_str());
            }
            if (::chdir(volume_.c_str()) != 0)
                return fail("chdir");
            if (::syscall(SYS_pivot_root, ".", ".old-root") != 0)
                return fail("pivot_root");
            if (::chdir("/") != 0 || ::umount2("/.old-root", MNT_DETACH) != 0)
                return fail("letting the old root go");
            char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"), nullptr};
            ::execv(program.c_str(), argv);
            return fail("exec");
        });
        ::close(report[1]);
        std::string failure;
        char buffer[256];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                failure.append(buffer, size_t(n));
            else if (errno != EINTR)
                break;
        }
        ::close(report[0]);
        if (pid_ < 0)
            return "fork";
        if (!failure.empty()) {
            waitForChild(pid_);
            pid_ = -1;
        }
        return failure;
    }

    void stop()
    {
        if (pid_ < 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, testsupport::kEventLimitMs)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    std::string volume_;
    std::vector<std::string> binds_;
    std::vector<std::pair<std::string, std::string>> links_;
    pid_t pid_ = -1;
};

// The content of the newest version of the file of this name; nothing when it
// has none.
std::optional<QByteArray> latestContent(const QString& storeFolder, const QString& name)
{
    const QList<Version> all = versions();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->name == name)
            return restoredContent(storeFolder, it->md5);
    }
    return std::nullopt;
}

QString childServiceLogText()
{
    QString text;
    QDirIterator it(logFolder(), QDir::Files);
    while (it.hasNext())
        text += QString::fromUtf8(readFileBytes(it.next()));
    return text;
}

}  // namespace

// On the volume mounted at "/", where most machines keep /home: a file
// changed while the service was stopped is stored after the next start,
// although that start scans the volume and every protected folder again.
TEST(ServiceRestart, AFileOnTheRootVolumeChangedWhileStoppedIsStoredAfterTheStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: loop volumes and mount namespaces";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread-sanitizer service cannot read its suppressions from inside the test's own root";
#endif
    if (!ServiceOnRootVolume::namespacesAllowed())
        GTEST_SKIP() << "needs a mount namespace of its own: unshare(CLONE_NEWNS) is refused here";
    TempMachineRoot root;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString storeFolder = storeDir.path() + "/store";
    const QString home = volume.mountPoint() + "/home/ann";
    writeFileBytes(home + "/notes.txt", "written before the first start");
    writeFileBytes(home + "/kept.txt", "never changed");
    QString error;
    ASSERT_TRUE(setUpLocalBackup(storeFolder, home, &error)) << error.toStdString();

    ServiceOnRootVolume service(volume.mountPoint(), {root.path(), storeDir.path(), QFileInfo(MORLUX_SVC_PATH).absolutePath()});
    std::string failed = service.start();
    ASSERT_EQ(failed, "") << "the service did not start on the volume as root";
    const bool first = waitUntil(
        [&] {
            const auto content = latestContent(storeFolder, "notes.txt");
            return content && *content == "written before the first start" && pendingRows() == 0;
        },
        90000);
    service.stop();
    ASSERT_TRUE(first) << "not stored after the first start; the log:\n" << childServiceLogText().toStdString();

    writeFileBytes(home + "/notes.txt", "changed while the service was stopped");
    failed = service.start();
    ASSERT_EQ(failed, "") << "the service did not start again";
    const bool stored = waitUntil(
        [&] {
            const auto content = latestContent(storeFolder, "notes.txt");
            return content && *content == "changed while the service was stopped";
        },
        90000);
    service.stop();
    EXPECT_TRUE(stored) << "the change was not stored after the start; the log:\n" << childServiceLogText().toStdString();
    // Paths of the root volume's files start with a single '/'.
    const QMap<QString, QString> latest = latestByPath();
    EXPECT_TRUE(latest.contains("/home/ann/notes.txt")) << QStringList(latest.keys()).join(", ").toStdString();
    EXPECT_TRUE(latest.contains("/home/ann/kept.txt"));
}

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
    first->waitForFinished(testsupport::kEventLimitMs);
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
    second->waitForFinished(testsupport::kEventLimitMs);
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
