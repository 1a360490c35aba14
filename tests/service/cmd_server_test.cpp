/*
 * Drives CmdServer through its Unix socket, mainly inside the test process and once in the real
 * service program, and checks what each command does to the engine's flags, the saved settings,
 * the thread pool's limit and the log. A successful send says nothing about the command's effect,
 * so the tests poll for it; where nothing may change they send a later slow mode command and look
 * once that one shows. The flags and the pool belong to the whole process and must be put back
 * between tests. The in-process tests also share one log file, so several of them note its size
 * first and search only what was added.
 */
#include "foundation/CommandPipe.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "platform/CommandSocket.h"
#include "platform/SystemError.h"
#include "platform/UnixGroups.h"
#include "service/BackupEngine.h"
#include "service/CmdServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TemporaryAccounts.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <cstring>
#include <future>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Set once before the first test. The in-process tests go on reading this file although each of
// them makes a machine root of its own.
QString logPath;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The root has to be there before the first log write, and the path is taken after it;
        // root_ then keeps the folder alive for the tests that follow.
        root_ = std::make_unique<TempMachineRoot>();
        ServiceLog::instance().write("command pipe tests");
        logPath = logFolder() + "/" + ServiceLog::instance().fileName();
    }

private:
    std::unique_ptr<TempMachineRoot> root_;
};

// Registered during static initialization, before the tests run; googletest takes ownership of the
// object, so it is not deleted here.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

QByteArray command(int32_t value)
{
    // Lowest byte first, whatever the machine's byte order: 6 becomes 06 00 00 00. The cast to
    // unsigned keeps the shifts well defined for negative values, so -1 becomes ff ff ff ff.
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((uint32_t(value) >> (8 * i)) & 0xff);
    return bytes;
}

int send(const QByteArray& message)
{
    // Returns 0 or an error code for the sending alone: a message that the server then ignores
    // also gives 0.
    return platform::sendCommandMessage(commandPipePath().toStdString(), message);
}

bool waitFor(const std::function<bool()>& condition, int ms = testsupport::kEventLimitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    return condition();
}

bool socketExists() { return QFileInfo::exists(commandPipePath()); }

// A server on a fresh machine root, with the engine's flags cleared.
class CommandPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        engineState().stop = false;
        engineState().pause = false;
        ::chmod(root_.path().toLocal8Bit().constData(), 0755);  // other users may walk in
        // The limit that slow and fast mode are measured against: a running server takes it from 8
        // to 2 and back to 8.
        QThreadPool::globalInstance()->setMaxThreadCount(8);
        server_ = std::make_unique<CmdServer>();
        server_->start();
        // The socket's file exists from bind on; it takes connections after listen.
        server_->waitUntilListening(120000);
        ASSERT_TRUE(waitFor(socketExists));
    }
    void TearDown() override
    {
        // The server goes first, so that no late command can change the flag or the thread limit
        // after they are put back.
        server_.reset();
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(8);
    }

    // Commands are served one after another: once a later command shows, every
    // earlier message has been dealt with.
    void barrierSlow()
    {
        // Works only while slow mode is off: if it is already on, the wait below returns at once
        // and proves nothing. A test that calls this twice has to clear the setting in between.
        ASSERT_EQ(send(command(PipeSlowMode)), 0);
        ASSERT_TRUE(waitFor(readSlowMode));
    }

    TempMachineRoot root_;
    std::unique_ptr<CmdServer> server_;
};

}  // namespace

TEST_F(CommandPipe, PauseResumeFastAndSlowReachTheEngineAndTheRegistry)
{
    const QString socket = commandPipePath();
    EXPECT_TRUE(socket.startsWith(root_.path("/run/tarvik/")));
    struct stat st {};
    ASSERT_EQ(::stat(socket.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Connecting to a Unix socket on Linux needs write permission on its file, so 0660 admits the
    // owner and the group and keeps others out.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat(root_.path("/run/tarvik").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Checked only as root, since another user cannot in general hand a file to a group it is not
    // in.
    if (const auto admins = platform::groupIdOf("sudo"); admins && ::geteuid() == 0) {
        ::stat(socket.toLocal8Bit().constData(), &st);
        EXPECT_EQ(st.st_gid, *admins);
    }

    ASSERT_EQ(send(command(PipePause)), 0);
    ASSERT_TRUE(waitFor(readPause));
    // Read without a further wait, so the server must set the engine's flag no later than the
    // saved value that ended the wait above. The thread limit further down depends on the same
    // order.
    EXPECT_TRUE(engineState().pause);
    EXPECT_TRUE(isTransferBlocked());
    ASSERT_EQ(send(command(PipeResume)), 0);
    ASSERT_TRUE(waitFor([] { return !readPause(); }));
    EXPECT_FALSE(engineState().pause);

    ASSERT_EQ(send(command(PipeSlowMode)), 0);
    ASSERT_TRUE(waitFor(readSlowMode));
    EXPECT_EQ(QThreadPool::globalInstance()->maxThreadCount(), 2);
    ASSERT_EQ(send(command(PipeFastMode)), 0);
    ASSERT_TRUE(waitFor([] { return !readSlowMode(); }));
    EXPECT_EQ(QThreadPool::globalInstance()->maxThreadCount(), 8);

    RegistryKey key;
    ASSERT_EQ(key.open(QString::fromLatin1(settings::kSettingsKey), KeyRead), 0);
    // Switching off stores a four-byte zero; the value is not removed.
    EXPECT_EQ(key.readValue("PAUSE").data, QByteArray(4, '\0'));
    EXPECT_EQ(key.readValue("SLOW_MODE").data, QByteArray(4, '\0'));

    const QByteArray log = readFileBytes(logPath);
    const qsizetype pause = log.indexOf("Pause command received, data transfer will be stopped.");
    const qsizetype resume = log.indexOf("Resume command received, data transfer will be resumed.");
    const qsizetype slow = log.indexOf("Slow mode command received, switch to slow mode.");
    const qsizetype fast = log.indexOf("Fast mode command received, switch to fast mode.");
    // indexOf gives -1 for a missing line, so a first position of at least 0 and strictly growing
    // ones after it prove that all four lines are there and in order.
    EXPECT_GE(pause, 0);
    EXPECT_GT(resume, pause);
    EXPECT_GT(slow, resume);
    EXPECT_GT(fast, slow);
}

TEST_F(CommandPipe, OtherValuesShortAndLongMessagesChangeNothing)
{
    const qsizetype logBefore = readFileBytes(logPath).size();
    // Values outside the commands, then wrong lengths. The eight-byte message begins with a
    // complete pause command, so a server that looked at the first four bytes alone would pause.
    const QByteArray bad[] = {command(6), command(0), command(-1), QByteArray("\x01", 1), QByteArray("\x01\x00", 2),
                              command(PipePause) + command(0), QByteArray(64, '\x01'), QByteArray()};
    for (const QByteArray& message : bad)
        ASSERT_EQ(send(message), 0);
    // A client that connects and stays silent is let go after a while.
    {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, commandPipePath().toLocal8Bit().constData());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Sent while the silent client is still connected, so it has to be served beside that one;
        // it also marks the point where the messages above have been dealt with.
        barrierSlow();
        ::close(fd);
    }
    EXPECT_FALSE(engineState().pause);
    EXPECT_FALSE(readPause());
    const QByteArray newLog = readFileBytes(logPath).mid(logBefore);
    EXPECT_FALSE(newLog.contains("Pause command")) << newLog.constData();
    // The one line is the barrier's own slow mode command; a bad message taken for a command would
    // make it two.
    EXPECT_EQ(newLog.count("command received"), 1) << newLog.constData();
}

// Clients that connect and send nothing, each for longer than the server
// waits for a message, hold nobody up: each connection is served on its own.
TEST_F(CommandPipe, SilentClientsDoNotDelayAnotherClientsCommand)
{
    // The clients live to the end of the test, so all five connections are open while the pause
    // command is sent.
    std::vector<platform::CommandSocketClient> silent(5);
    for (platform::CommandSocketClient& client : silent)
        ASSERT_EQ(client.connect(commandPipePath().toStdString()), 0);
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(send(command(PipePause)), 0);
    // Five silent clients served in turn would cost about five idle times. A wait of six lets even
    // such a server reach the pause, and the elapsed time below then shows the delay.
    ASSERT_TRUE(waitFor([] { return engineState().pause.load(); }, CmdServer::kIdleMs * 6));
    EXPECT_LT(timer.elapsed(), CmdServer::kIdleMs);  // one silent client used to hold it that long
    ASSERT_EQ(send(command(PipeResume)), 0);
    EXPECT_TRUE(waitFor([] { return !engineState().pause; }));
}

// PipePauseWhileConnected holds the pause for as long as its connection is
// open, past the idle time; it is not written to the settings, a plain resume
// from elsewhere does not end it, and a plain pause outlives it.
TEST_F(CommandPipe, APauseHeldByAConnectionEndsWhenTheConnectionCloses)
{
    // Held by pointer so that the test can choose the moment the connection closes.
    auto held = std::make_unique<platform::CommandSocketClient>();
    ASSERT_EQ(held->connect(commandPipePath().toStdString()), 0);
    ASSERT_EQ(held->send(command(PipePauseWhileConnected)), 0);
    ASSERT_TRUE(waitFor([] { return engineState().pause.load(); }));
    EXPECT_FALSE(readPause());
    // 300 ms past the idle time, when a silent connection would have been let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(CmdServer::kIdleMs + 300));
    // Comes over a connection of its own; the barrier after it makes sure it was handled before
    // the flag is checked.
    ASSERT_EQ(send(command(PipeResume)), 0);
    writeSlowMode(false);
    barrierSlow();
    EXPECT_TRUE(engineState().pause) << "a resume of another client ended the held pause, or the idle time did";
    held.reset();  // closed, as when its process dies
    EXPECT_TRUE(waitFor([] { return !engineState().pause; }));

    // A plain pause stays when a held one ends, through a resume on its own
    // connection or its closing.
    held = std::make_unique<platform::CommandSocketClient>();
    ASSERT_EQ(held->connect(commandPipePath().toStdString()), 0);
    ASSERT_EQ(held->send(command(PipePauseWhileConnected)), 0);
    ASSERT_EQ(send(command(PipePause)), 0);
    ASSERT_TRUE(waitFor(readPause));
    // Ends only the pause held by this same connection. The plain pause came from another client
    // and must survive both this and the closing.
    ASSERT_EQ(held->send(command(PipeResume)), 0);
    held.reset();
    // The first barrier left slow mode on; without clearing it the second would return at once on
    // the old value.
    writeSlowMode(false);
    barrierSlow();
    EXPECT_TRUE(engineState().pause);
    ASSERT_EQ(send(command(PipeResume)), 0);
    EXPECT_TRUE(waitFor([] { return !engineState().pause && !readPause(); }));
    EXPECT_TRUE(readFileBytes(logPath).contains("A pause ends: its client closed the connection."));
}

TEST_F(CommandPipe, ClientsOutsideTheAdministratorsGroupAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // The socket's mode keeps other users out already.
    const int blocked = runAsNobody([] { return send(command(PipePause)) == 5 ? 0 : 1; });
    // The child turns the expected error into 0, so any other outcome, a send that went through
    // included, shows up as 1.
    EXPECT_EQ(blocked, 0);

    // With the socket opened to everyone, the peer check still refuses them.
    ::chmod(commandPipePath().toLocal8Bit().constData(), 0666);
    const qsizetype logBefore = readFileBytes(logPath).size();
    // The server may close the refused connection before the client's send
    // (which then fails); either way nothing may change.
    const int sent = runAsNobody([] {
        const int error = send(command(PipePause));
        return error == 0 || error == platform::errorFromErrno(EPIPE) ? 0 : 1;
    });
    EXPECT_EQ(sent, 0) << "the client did not run or did not reach the socket";
    // Sent by the test itself as root, which is admitted; once it shows, a pause from the refused
    // client would have shown too.
    barrierSlow();
    EXPECT_FALSE(engineState().pause);
    EXPECT_FALSE(readPause());
    EXPECT_TRUE(readFileBytes(logPath).mid(logBefore).contains("Command pipe: refused a client running as user 65534"));

    // A member of the administrators group may send.
    const auto admins = platform::groupIdOf(readAdministratorsGroup().toStdString());
    if (!admins)
        GTEST_SKIP() << "no administrators group on this machine";
    ::chmod(commandPipePath().toLocal8Bit().constData(), 0660);
    const int member = runInChild([&] {
        // The user and primary group are nobody's, so the supplementary group alone lets this
        // client in. Groups are changed before the user, because giving up root first would take
        // away the right to change them. 124 reports a failed switch.
        const gid_t groups[] = {*admins};
        if (::setgroups(1, groups) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
            ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0)
            return 124;
        return send(command(PipePause));
    });
    EXPECT_EQ(member, 0);
    EXPECT_TRUE(waitFor(readPause));
}

// A member of the administrators group who opens connection after
// connection, each holding a pause, keeps only a few of them; root's own
// commands are served all the while.
TEST_F(CommandPipe, OneMembersManyConnectionsNeitherCrowdOutRootNorOthers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a member of the administrators group";
    TemporaryAccounts accounts;
    if (!accounts.made())
        GTEST_SKIP() << "groupadd/useradd failed; cannot make a member";
    RegistryKey key;
    ASSERT_EQ(key.create(), 0);
    // The server has been running since SetUp and made its socket for the former group, so the
    // setting is changed here and the group of the socket's file just below.
    ASSERT_EQ(key.writeText("ADMIN_GROUP", accounts.group), 0);
    ::chown(commandPipePath().toLocal8Bit().constData(), uid_t(-1), accounts.groupId());
    TestUser::letThrough(commandPipePath());
    const uid_t member = accounts.uidOf(accounts.member);
    const gid_t admins = accounts.groupId();
    // 16 more than the server takes in total, so without a limit per user this member alone would
    // fill it.
    constexpr int kTries = int(CmdServer::kMaxClients) + 16;
    const qsizetype logBefore = readFileBytes(logPath).size();

    // Two pipes keep parent and child in step: the child writes to ready once it has tried all its
    // connections, and the parent closes done when the child may count and exit.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // The member's connections that the server kept open, told through the
    // exit code once the parent is done.
    const int child = startInChild([&] {
        ::close(ready[0]);
        ::close(done[1]);
        if (::setgroups(1, &admins) != 0 || ::setresgid(admins, admins, admins) != 0 ||
            ::setresuid(member, member, member) != 0)
            return 124;
        std::vector<platform::CommandSocketClient> held(kTries);
        for (platform::CommandSocketClient& client : held) {
            if (client.connect(commandPipePath().toStdString()) != 0)
                continue;
            // The result is not looked at, as the server may already have closed this connection;
            // the count further down sorts that out.
            client.send(command(PipePauseWhileConnected));
        }
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1)
            return 125;
        char byte;
        (void)::read(done[0], &byte, 1);
        // Counts the connections that still take a message. The value 0 is no command, so the
        // probe itself changes nothing, and on a connection the server has closed the send fails.
        int open = 0;
        for (platform::CommandSocketClient& client : held)
            if (client.connected() && client.send(command(0)) == 0)
                ++open;
        return open;
    });
    ::close(ready[1]);
    ::close(done[0]);
    ASSERT_GT(child, 0);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file, a
    // read of 0, and not an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the member's client did not start";
    ::close(ready[0]);
    EXPECT_TRUE(waitFor([] { return engineState().pause.load(); }, 120000)) << "a member may pause";

    // Root's command arrives after all of the member's connections.
    ASSERT_EQ(send(command(PipeSlowMode)), 0);
    EXPECT_TRUE(waitFor(readSlowMode, 120000)) << "root's command was refused while a member held connections";
    const QByteArray log = readFileBytes(logPath).mid(logBefore);
    // The limit for all clients together must not be reached, as the limit per user has to act
    // first. The two messages differ right after the prefix, so the line about one user does not
    // match here.
    EXPECT_FALSE(log.contains("Command pipe: too many open connections")) << log.constData();
    EXPECT_TRUE(log.contains("Command pipe: user " + QByteArray::number(member) + " has too many open connections"))
        << log.constData();

    ::close(done[1]);
    // Closing done ends the child's read; it then counts, and its exit code is that number.
    const int kept = waitForChild(child);
    EXPECT_GE(kept, 1);
    EXPECT_LE(kept, int(CmdServer::kMaxClientsPerUser)) << "one user held more connections than allowed";
    // The child's exit closed its connections, and each pause they held has to end with them.
    EXPECT_TRUE(waitFor([] { return !engineState().pause; }, 120000)) << "the member's pauses outlived it";
}

TEST(CommandPipeStart, AStaleSocketIsReplacedAndALiveOneIsNot)
{
    TempMachineRoot root;
    engineState().stop = false;
    // A socket file left by a server that is gone.
    QDir().mkpath(root.path("/run/tarvik"));
    {
        // bind creates the file and close does not remove it, which leaves a path that nobody
        // listens on.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, commandPipePath().toLocal8Bit().constData());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    CmdServer first;
    first.start();
    // The file's existence would prove nothing here, as the stale one was there before the start;
    // a send that succeeds shows that the first server has replaced it.
    ASSERT_TRUE(waitFor([] { return send(command(0)) == 0; }));

    const qsizetype logBefore = readFileBytes(logPath).size();
    CmdServer second;
    second.start();
    // The second server ends by itself when it finds the path in use, without a call to stop.
    ASSERT_TRUE(second.wait(testsupport::kEventLimitMs));
    EXPECT_TRUE(readFileBytes(logPath).mid(logBefore).contains(
        "Failed to create pipe, pause function will not be functional:183"));
    EXPECT_EQ(send(command(0)), 0);  // the first still serves

    first.stop();
    EXPECT_FALSE(socketExists());
    EXPECT_NE(send(command(PipePause)), 0);
}

TEST(CommandPipeStart, TheEngineResetsPauseUsesSlowModeAndStopsPromptlyWithTheServer)
{
    TempMachineRoot root;
    engineState().stop = false;
    engineState().pause = false;
    // Settings as an earlier run may have left them: the engine has to clear the pause at its
    // start but keep slow mode.
    writePause(true);
    writeSlowMode(true);
    int threadsAtStart = 0;
    bool pauseClearedAtStart = false;
    bool serverUpAtStart = false;
    BackupEngine engine;
    // Stands in for the backup pass: it records what the engine has set up by then and sets stop,
    // so that runEngine returns after it.
    engine.setPassRunner([&](int64_t) {
        threadsAtStart = QThreadPool::globalInstance()->maxThreadCount();
        pauseClearedAtStart = !readPause();
        serverUpAtStart = waitFor(socketExists);
        engineState().stop = true;
    });
    std::future<void> run = std::async(std::launch::async, [&] { engine.runEngine(); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Starting in slow mode gives 1 thread, unlike the 2 that a slow mode command gives a running
    // server.
    EXPECT_EQ(threadsAtStart, 1);  // slow mode chosen before the start
    EXPECT_TRUE(pauseClearedAtStart);
    EXPECT_TRUE(serverUpAtStart);
    EXPECT_FALSE(socketExists());
    // The runner left stop set and the slow start lowered the thread limit; both are put back so
    // that the second run starts afresh.
    engineState().stop = false;
    QThreadPool::globalInstance()->setMaxThreadCount(8);

    writeSlowMode(false);
    // Cleared so that the 8 expected below can only come from the second run.
    threadsAtStart = 0;
    std::future<void> again = std::async(std::launch::async, [&] { engine.runEngine(); });
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(threadsAtStart, 8);
    engineState().stop = false;
}

TEST(CommandPipeStart, TheConsoleServiceServesCommands)
{
    TempMachineRoot root;
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child gets the test's own root, so both sides work out the same socket path and
    // settings.
    env.insert("MORLUX_ROOT", root.path());
    service.setProcessEnvironment(env);
    service.start(MORLUX_SVC_PATH, {"-d"});
    ASSERT_TRUE(service.waitForStarted());
    ASSERT_TRUE(waitFor(socketExists, testsupport::kEventLimitMs));
    ASSERT_EQ(send(command(PipePause)), 0);
    // The child's engine flags lie in another process, so only the saved settings can be watched
    // from here.
    EXPECT_TRUE(waitFor(readPause));
    ASSERT_EQ(send(command(PipeSlowMode)), 0);
    EXPECT_TRUE(waitFor(readSlowMode));
    ::kill(static_cast<pid_t>(service.processId()), SIGINT);
    ASSERT_TRUE(service.waitForFinished(testsupport::kEventLimitMs));
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_FALSE(socketExists());
    // The child writes a log under this test's root, so logPath, the test process's own log, is of
    // no use here.
    const QByteArray log = readFileBytes(root.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log"));
    EXPECT_TRUE(log.contains("Pause command received, data transfer will be stopped."));
    // The service runs with umask 027: what it makes is closed to others.
    struct stat st {};
    ASSERT_EQ(::stat(root.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log").toLocal8Bit().constData(), &st), 0);
    // Umask 027 turns the usual 0666 for a new file into 0640, and 0777 for a folder into 0750.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(root.path("/var/lib/Morlux/Tarvik/logs").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // Must be the very last text, so nothing may be logged after the engine's exit line.
    EXPECT_TRUE(log.endsWith(" Engine Exiting.....\r\n\r\n"));
}
