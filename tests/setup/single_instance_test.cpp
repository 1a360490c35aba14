// One running instance per user and program: the first start holds the lock
// and the socket; a real second start (the tray program, started with the
// same id and runtime folder) brings the first one's window forward and
// ends with exit code 0. Started by a user who is not root, the setup and
// the options keep that lock in the process that waits for pkexec, and pass
// a second start's request on to the program run as root.

#include "setup/CWinAppEx.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TestApp : public CWinAppEx {
public:
    bool InitInstance() override { return true; }
    bool OnAnotherInstance() override
    {
        ++calls;
        return CWinAppEx::OnAnotherInstance();
    }
    int calls = 0;
};

// XDG_RUNTIME_DIR points at a private folder of the test while it lives.
class RuntimeFolder {
public:
    RuntimeFolder() : previous_(qgetenv("XDG_RUNTIME_DIR"))
    {
        ::chmod(dir_.path().toLocal8Bit().constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    }
    ~RuntimeFolder()
    {
        if (previous_.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", previous_);
    }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
};

// Starts a program (the tray by default) as a second instance and waits for
// it, keeping this (first) instance's event loop running meanwhile.
int secondStart(const TempMachineRoot& root, qint64* elapsedMs, const QString& program = MORLUX_TRAY_PATH,
                const QStringList& arguments = {"/5096318"})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", root.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    while (process.state() != QProcess::NotRunning && timer.elapsed() < testsupport::kEventLimitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        process.waitForFinished(10);
    }
    *elapsedMs = timer.elapsed();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString builtProgram(const QString& relative)
{
    const QString build = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    return (build.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : build) + '/' + relative;
}

// A folder of the test user's with a stand-in for pkexec on its PATH. The
// stand-in notes each start, then keeps whatever comes on its input (what
// the program run as root would read) until the process that started it
// ends: it never comes back, as a password dialog left open.
class PkexecStandIn {
public:
    explicit PkexecStandIn(const TestUser& user)
    {
        QDir(dir_.path()).mkpath("bin");
        QDir(dir_.path()).mkpath("runtime");
        writeFileBytes(dir_.filePath("bin/pkexec"), "#!/bin/sh\necho started >> '" + QFile::encodeName(starts()) +
                                                        "'\nexec /bin/cat >> '" + QFile::encodeName(input()) + "'\n");
        ::chmod(QFile::encodeName(dir_.filePath("bin/pkexec")).constData(), 0755);
        for (const char* name : {"", "bin", "bin/pkexec", "runtime"}) {
            const QByteArray path = QFile::encodeName(dir_.filePath(name));
            [[maybe_unused]] const int changed = ::chown(path.constData(), user.uid(), user.gid());
        }
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0700);
        ::chmod(QFile::encodeName(dir_.filePath("runtime")).constData(), 0700);
        TestUser::letThrough(dir_.path());
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env;
        env.insert("PATH", dir_.filePath("bin"));
        env.insert("HOME", dir_.path());
        env.insert("XDG_RUNTIME_DIR", dir_.filePath("runtime"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }
    QString starts() const { return dir_.filePath("starts"); }
    QString input() const { return dir_.filePath("input"); }
    int startCount() const { return readFileBytes(starts()).count("started\n"); }

private:
    QTemporaryDir dir_;
};

void startAs(QProcess& process, const TestUser& user, const QString& program, const QProcessEnvironment& env)
{
    process.setProcessEnvironment(env);
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();
    process.setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(99);
    });
    process.start(program, {});
}

// Runs this process's event loop until the condition holds or the time is up.
bool spinUntil(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return condition();
}

mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(SingleInstance, ASecondStartRaisesTheFirstAndEndsWithZero)
{
    RuntimeFolder runtime;
    TempMachineRoot root;  // no store: a tray that wrongly ran would end by itself, with 0 too
    TestApp first;
    ASSERT_TRUE(first.CheckSingleInstance(CWinAppEx::kTrayInstanceId));
    QWidget window;
    window.setWindowTitle("first");
    first.setMainWindow(&window);
    ASSERT_FALSE(window.isVisible());

    qint64 elapsed = 0;
    EXPECT_EQ(secondStart(root, &elapsed), 0);
    EXPECT_EQ(first.calls, 1) << "the first instance was not told";
    EXPECT_TRUE(window.isVisible()) << "a hidden main window is shown";

    window.showMinimized();
    EXPECT_EQ(secondStart(root, &elapsed), 0);
    EXPECT_EQ(first.calls, 2);
    EXPECT_FALSE(window.isMinimized()) << "a minimised main window is restored";
}

TEST(SingleInstance, ASecondSetupStartRaisesTheOpenDialogAndEndsWithZero)
{
    RuntimeFolder runtime;
    TempMachineRoot root;
    TestApp first;
    ASSERT_TRUE(first.CheckSingleInstance(CWinAppEx::kSetupInstanceId));
    QWidget dialog;
    dialog.setWindowTitle("setup");
    first.setMainWindow(&dialog);
    dialog.showMinimized();
    qint64 elapsed = 0;
    EXPECT_EQ(secondStart(root, &elapsed, MORLUX_SETUP_PATH, {}), 0);
    EXPECT_LT(elapsed, 10000);
    EXPECT_EQ(first.calls, 1) << "the running setup was not told";
    EXPECT_FALSE(dialog.isMinimized());
}

TEST(SingleInstance, TheLockAndSocketAreTheUsersAndGoWithTheFirstInstance)
{
    RuntimeFolder runtime;
    const QString base = runtime.path() + "/morlux-" + CWinAppEx::kSetupInstanceId;
    {
        SingleInstance first;
        ASSERT_TRUE(first.acquire(CWinAppEx::kSetupInstanceId));
        EXPECT_TRUE(first.isFirst());
        EXPECT_EQ(modeOf(base + ".lock") & 0777, 0600u);
        const mode_t socket = modeOf(base + ".socket");
        EXPECT_TRUE(S_ISSOCK(socket));
        EXPECT_EQ(socket & 077, 0u) << "the socket is open to other users";

        // Another program's id is a separate instance.
        SingleInstance other;
        EXPECT_TRUE(other.acquire(CWinAppEx::kOptionsInstanceId));
        EXPECT_TRUE(other.isFirst());
    }
    // The first is gone: the next start is first again, over the old files.
    SingleInstance again;
    EXPECT_TRUE(again.acquire(CWinAppEx::kSetupInstanceId));
    EXPECT_TRUE(again.isFirst());
}

TEST(SingleInstance, ARuntimeFolderOpenToOthersIsNotUsed)
{
    RuntimeFolder runtime;
    ::chmod(runtime.path().toLocal8Bit().constData(), 0755);
    const QString folder = SingleInstance::runtimeFolder();
    EXPECT_NE(folder, runtime.path());
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(modeOf(folder) & 0777, 0700u);

    // An id that is not a plain name is never made into a path: no guard.
    SingleInstance odd;
    EXPECT_TRUE(odd.acquire("../x"));
    EXPECT_FALSE(odd.isFirst());
}

TEST(SingleInstance, ASecondStartWhileTheFirstWaitsForPkexecEndsAndIsPassedOn)
{
    TestUser user;
    SKIP_UNLESS_USER(user);
    for (const QString& program : {QString(MORLUX_SETUP_PATH), builtProgram("options/MorluxOptions")}) {
        SCOPED_TRACE(program.toStdString());
        PkexecStandIn pkexec(user);
        QProcess first;
        startAs(first, user, program, pkexec.environment());
        ASSERT_TRUE(testsupport::waitUntil([&] { return pkexec.startCount() == 1; }, testsupport::kEventLimitMs))
            << first.readAllStandardError().toStdString();

        QProcess second;
        startAs(second, user, program, pkexec.environment());
        const bool ended = second.waitForFinished(testsupport::kEventLimitMs);
        EXPECT_TRUE(ended) << "the second start did not end";
        if (!ended) {
            second.kill();
            second.waitForFinished(testsupport::kEventLimitMs);
        }
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
        EXPECT_TRUE(testsupport::waitUntil([&] { return readFileBytes(pkexec.input()).contains("raise\n"); }, testsupport::kEventLimitMs))
            << "the request did not reach the program run as root";
        EXPECT_EQ(pkexec.startCount(), 1) << "the second start asked for a password again";
        first.kill();
        first.waitForFinished(testsupport::kEventLimitMs);
    }
}

// The program run as root through pkexec takes the requests its user-side
// process passes on through the pipe on its input, and nothing else.
TEST(SingleInstance, TheElevatedProgramTakesRequestsFromTheUserSidePipe)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath("plain"), "raise\n");
    const int plain = ::open(QFile::encodeName(dir.filePath("plain")).constData(), O_RDONLY | O_CLOEXEC);
    int pipe[2];
    ASSERT_TRUE(plain >= 0 && ::pipe2(pipe, O_CLOEXEC) == 0);
    const QByteArray previous = qgetenv("PKEXEC_UID");
    qunsetenv("PKEXEC_UID");
    TestApp app;
    EXPECT_FALSE(app.FollowElevatingParent(pipe[0])) << "not started through pkexec";
    qputenv("PKEXEC_UID", "4242");
    EXPECT_FALSE(app.FollowElevatingParent(plain)) << "a file is not the user-side pipe";
    ASSERT_TRUE(app.FollowElevatingParent(pipe[0]));

    QWidget window;
    app.setMainWindow(&window);
    ASSERT_EQ(::write(pipe[1], "noise\nrai", 9), 9);
    ASSERT_EQ(::write(pipe[1], "se\n", 3), 3);
    EXPECT_TRUE(spinUntil([&] { return app.calls == 1; }, testsupport::kEventLimitMs)) << "the request was not taken";
    EXPECT_TRUE(window.isVisible());
    ::close(pipe[1]);
    QCoreApplication::processEvents();  // end of the pipe: reading stops
    EXPECT_EQ(app.calls, 1) << "only the raise line is a request";

    if (previous.isNull())
        qunsetenv("PKEXEC_UID");
    else
        qputenv("PKEXEC_UID", previous);
    ::close(pipe[0]);
    ::close(plain);
}
