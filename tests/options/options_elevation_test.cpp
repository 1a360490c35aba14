// MorluxOptions and MorluxSetup started by a user other than root run
// themselves again through pkexec; without pkexec they say so instead of
// failing silently. The setup runs under its own polkit action when it is
// installed for the program's path.

#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "setup/RootElevation.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"
#include "tests/tray/DesktopSession.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using traytest::waitFor;

namespace {

// The environment variable wins; without it the build folder is taken to be one level above the
// folder of the test binary.
QString builtProgram(const QString& relative)
{
    const QString build = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    return (build.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : build) + '/' + relative;
}

}  // namespace

TEST(OptionsElevation, PkexecGetsOnlyTheDisplayAndTheMachineRoot)
{
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":7");
    qputenv("MORLUX_ROOT", "/srv/root");
    // Set so that its absence from the arguments below means something: a plugin path taken from
    // the caller would decide which code root loads.
    qputenv("QT_PLUGIN_PATH", "/home/someone/plugins");
    const QStringList arguments =
        rootelevation::pkexecArguments("/usr/bin/MorluxOptions", rootelevation::passedEnvironment());
    // pkexec starts its command with a reduced environment, so the two variables travel as
    // assignments to env, which then starts the program.
    EXPECT_EQ(arguments, (QStringList{"/usr/bin/env", "DISPLAY=:7", "MORLUX_ROOT=/srv/root", "/usr/bin/MorluxOptions"}));
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("MORLUX_ROOT");
    // The values are put back for later tests in this process. A DISPLAY that was unset or empty
    // ends up unset.
    if (display.isEmpty())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", display);
    // Exit code 0 gives no text, so a caller can take an empty text as success. pkexec itself uses
    // 127 for a failed authorization or an error and 126 for a dismissed dialog.
    EXPECT_TRUE(rootelevation::failureText(0, "MorluxOptions").isEmpty());
    EXPECT_FALSE(rootelevation::failureText(127, "MorluxOptions").isEmpty());
    // The same code 127 gets a more exact explanation when pkexec's own error output is handed in.
    EXPECT_TRUE(rootelevation::failureText(127, "MorluxSetup",
                                           "Error executing command as another user: No authentication agent found.")
                    .contains("there is no polkit authentication agent in this session"));
    EXPECT_TRUE(rootelevation::failureText(126, "MorluxSetup").startsWith("MorluxSetup was not opened"));
}

TEST(OptionsElevation, OurPolkitActionCoversOnlyTheProgramItNames)
{
    QTemporaryDir dir;
    const QString program = dir.filePath("MorluxSetup");
    writeFileBytes(program, "#!/bin/sh\n");
    const QString action = dir.filePath("org.morlux.tarvik.setup.policy");
    // The annotation carries the temporary path, so the result does not depend on a program or
    // policy installed on the test machine.
    writeFileBytes(action, "<policyconfig><action id=\"org.morlux.tarvik.setup\"><annotate "
                           "key=\"org.freedesktop.policykit.exec.path\">" +
                               program.toUtf8() + "</annotate></action></policyconfig>\n");
    EXPECT_TRUE(rootelevation::actionCovers(action, program));
    EXPECT_FALSE(rootelevation::actionCovers(action, dir.filePath("MorluxOptions")));
    // A policy file that does not exist and an empty policy path both count as not covering the
    // program.
    EXPECT_FALSE(rootelevation::actionCovers(dir.filePath("missing.policy"), program));
    EXPECT_FALSE(rootelevation::actionCovers(QString(), program));
}

// Both programs that run as root (the options and the setup) say why they
// cannot when pkexec is missing.
TEST(OptionsElevation, AUserWithoutPkexecIsToldWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the program as the user nobody";
    for (const char* relative : {"options/MorluxOptions", "setup/MorluxSetup"}) {
        const QString program = builtProgram(relative);
        ASSERT_TRUE(QFileInfo(program).isExecutable()) << relative;
        // An empty folder as the whole PATH hides any pkexec the machine has.
        QTemporaryDir emptyPath;
        QTemporaryDir runtime;
        ::chown(runtime.path().toLocal8Bit().constData(), kNobodyId, kNobodyId);
        ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
        QProcess process;
        // Built from nothing instead of from the system environment, so no variable of the test
        // run reaches the program.
        QProcessEnvironment env;
        env.insert("PATH", emptyPath.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", "/nonexistent");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        process.setProcessEnvironment(env);
        // Runs in the child between fork and exec. Groups are dropped before the user id, since a
        // process that has given up root may no longer change them. Exit code 99 marks a failed
        // change, so the program never runs as root by mistake.
        process.setChildProcessModifier([] {
            ::setgroups(0, nullptr);
            if (::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0)
                ::_exit(99);
        });
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted(testsupport::kEventLimitMs));
        // Each read empties the process's buffer and the message may arrive in pieces, so the
        // output is gathered here over all polls.
        QByteArray errors;
        const bool told = waitFor(
            [&] {
                errors += process.readAllStandardError();
                return errors.contains("pkexec (polkit) is not installed");
            },
            testsupport::kEventLimitMs);
        // The program may stay open after its message, so it is ended here instead of being waited
        // for.
        process.kill();
        process.waitForFinished(testsupport::kEventLimitMs);
        EXPECT_TRUE(told) << relative << ": " << errors.toStdString();
        EXPECT_TRUE(errors.contains(QFileInfo(program).fileName().toLocal8Bit())) << relative;
    }
}

namespace {

// The option -c leaves out the header with the file's owner and group, so the text holds just the
// access entries; -p keeps the absolute path as it is.
QString aclOf(const QString& path)
{
    QProcess getfacl;
    getfacl.start("getfacl", {"-p", "-c", path});
    getfacl.waitForFinished(testsupport::kEventLimitMs);
    return QString::fromLocal8Bit(getfacl.readAllStandardOutput());
}

// A machine root that a user made: the registry names the user's own group as
// the administrators group, and where the options database belongs the user
// left a link to a file that only root may read and write.
class UserMadeRoot {
public:
    // Builds the tree in a fixed order: the root-only file, the settings written by root, the
    // change of owner, and last the link made by the user. If a step fails, made() stays false and
    // the test must not go on.
    explicit UserMadeRoot(const TestUser& user) : user_(user)
    {
        ::chmod(QFile::encodeName(base_.path()).constData(), 0711);
        // The user can reach and list this folder, so the mode 0600 of the file inside is what
        // keeps the user out.
        QDir().mkpath(systemFolder());
        ::chmod(QFile::encodeName(systemFolder()).constData(), 0755);
        writeFileBytes(systemFile(), QByteArray());
        ::chmod(QFile::encodeName(systemFile()).constData(), 0600);
        QDir().mkpath(root());
        const QString storeId = QStringLiteral("0123456789abcdef0123456789abcdef");
        const QList<QStringList> settingsMade = {
            {"set", "StoreType", "NAS"}, {"set", "STORE_ID", storeId}, {"set", "ADMIN_GROUP", user.name()}};
        // Once one setting fails, the short circuit skips the rest.
        bool set = true;
        for (const QStringList& arguments : settingsMade)
            set = set && runWithRoot(QStringLiteral(MORLUX_SETTINGS_PATH), arguments);
        // dbsDir() is evaluated in this process, so MORLUX_ROOT points at the new root just while
        // the database path is worked out.
        const QByteArray previous = qgetenv("MORLUX_ROOT");
        qputenv("MORLUX_ROOT", QFile::encodeName(root()));
        optionsDatabase_ = dbsDir() + nasOptionsDbFileName(storeId);
        qputenv("MORLUX_ROOT", previous);
        if (!set)
            return;
        // The owner changes after the settings are written, because the settings program, run as
        // root, refuses a root owned by a user. The option -h changes links themselves and not the
        // files they lead to. The link is then made with the user's own rights, and exit code 0
        // stands for success.
        made_ = QProcess::execute("chown", {"-hR", user.name() + ':' + user.name(), root()}) == 0 &&
                user.run([&] {
                    return ::symlink(QFile::encodeName(systemFile()).constData(),
                                     QFile::encodeName(optionsDatabase_).constData()) == 0 ? 0 : 1;
                }) == 0;
    }

    bool made() const { return made_; }
    QString root() const { return base_.path() + "/user-root"; }
    QString systemFolder() const { return base_.path() + "/system"; }
    QString systemFile() const { return systemFolder() + "/shadow"; }

    // True when the user can add a line to the root-only file.
    bool userAppends() const
    {
        const QByteArray file = QFile::encodeName(systemFile());
        // The code runs as the user, so the result reflects the user's rights and not root's. The
        // exit code is turned round: 0 means the line was written.
        return user_.run([&] {
                   // Without O_CREAT the open succeeds only on a file that already exists, so a
                   // wrong path cannot pass as a successful append.
                   const int fd = ::open(file.constData(), O_WRONLY | O_APPEND);
                   if (fd < 0)
                       return 1;
                   // The line is 14 bytes long with its newline, and a shorter write counts as
                   // failure.
                   const bool written = ::write(fd, "intruder::0:0\n", 14) == 14;
                   ::close(fd);
                   return written ? 0 : 1;
               }) == 0;
    }

private:
    // Sets MORLUX_ROOT for the started program alone. A timeout, a crash and a nonzero exit code
    // all give false.
    bool runWithRoot(const QString& program, const QStringList& arguments) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MORLUX_ROOT", root());
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        return process.waitForFinished(testsupport::kEventLimitMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Held by reference, so the TestUser must outlive this object.
    const TestUser& user_;
    QTemporaryDir base_;
    QString optionsDatabase_;
    bool made_ = false;
};

struct RootProgram {
    QString path;
    QStringList arguments;
    // False for a program that gets the root as an argument; the variable is then removed, so that
    // the argument is the only source.
    bool rootInEnvironment = true;
};

}  // namespace

// The attack: the elevated programs get the machine root the user chose
// (pkexec passes the caller's MORLUX_ROOT, the setup takes --machine-root).
// Every program running as root refuses it with a clear message and changes
// nothing, and the user side never hands such a root on to pkexec.
TEST(OptionsElevation, AMachineRootMadeByAUserIsRefusedByEveryRootProgram)
{
    TestUser user;
    SKIP_UNLESS_USER(user);
    UserMadeRoot made(user);
    ASSERT_TRUE(made.made());
    // The starting state: the user has no write access yet, so access found later must come from
    // one of the programs.
    ASSERT_FALSE(made.userAppends());

    const std::vector<RootProgram> programs = {
        {builtProgram("options/MorluxOptions"), {}},
        {QStringLiteral(MORLUX_SETUP_PATH), {"--machine-root", made.root()}, false},
        {QStringLiteral(MORLUX_SVC_PATH), {"-d"}},
        {QStringLiteral(MORLUX_SETTINGS_PATH), {"list"}},
        {builtProgram("restore_browser/MorluxNSEHost"), {"computer"}},
        {builtProgram("restore_browser/MorluxNSEBrowser"), {}},
        {builtProgram("context_menu/MorluxCtxMenuHost"), {}},
    };
    for (const RootProgram& program : programs) {
        ASSERT_TRUE(QFileInfo(program.path).isExecutable()) << program.path.toStdString();
        QTemporaryDir ownRuntime;  // no instance of another test's answers for this one
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", ownRuntime.path());
        if (program.rootInEnvironment)
            env.insert("MORLUX_ROOT", made.root());
        else
            env.remove("MORLUX_ROOT");
        process.setProcessEnvironment(env);
        process.start(program.path, program.arguments);
        ASSERT_TRUE(process.waitForStarted(testsupport::kEventLimitMs));
        // A program that is still running at the limit has accepted the root. It is killed so that
        // it cannot disturb the next one, and ended stays false, which fails the check below.
        const bool ended = process.waitForFinished(testsupport::kEventLimitMs);
        if (!ended) {
            process.kill();
            process.waitForFinished(testsupport::kEventLimitMs);
        }
        const QString name = QFileInfo(program.path).fileName();
        const QByteArray errors = process.readAllStandardError();
        // A crash does not count as a refusal: the program has to exit by itself with a nonzero
        // code.
        EXPECT_TRUE(ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() != 0)
            << name.toStdString() << " went on with the user's machine root";
        // The root appears twice, first as the root that is refused and then as the folder at
        // fault, since here the root folder itself belongs to the user.
        EXPECT_TRUE(errors.contains((name + " runs as root and does not use the machine root \"" + made.root() +
                                     "\": \"" + made.root() + "\" is owned by user")
                                        .toLocal8Bit()))
            << name.toStdString() << ": " << errors.toStdString();
        // The registry names the user's group as administrators. A program that followed the
        // database link and gave that group its rights would leave such an entry on the root-only
        // file.
        EXPECT_FALSE(aclOf(made.systemFile()).contains("group:" + user.name())) << name.toStdString();
        EXPECT_FALSE(made.userAppends()) << name.toStdString();
    }

    // The user's own start of either program asks for no password with it.
    QTemporaryDir runtime;
    ::chown(QFile::encodeName(runtime.path()).constData(), user.uid(), user.gid());
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    // These two programs start themselves again through pkexec, so for them the refusal has to
    // come while they still run as the user.
    for (const QString& program : {builtProgram("options/MorluxOptions"), QStringLiteral(MORLUX_SETUP_PATH)}) {
        QProcess process;
        QProcessEnvironment env;
        // The real PATH is kept, unlike in the test without pkexec, so that a missing pkexec is
        // not what stops the program.
        env.insert("PATH", qEnvironmentVariable("PATH"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", "/nonexistent");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("MORLUX_ROOT", made.root());
        process.setProcessEnvironment(env);
        // Plain copies, so the code in the forked child needs no access to the TestUser object.
        const uid_t uid = user.uid();
        const gid_t gid = user.gid();
        process.setChildProcessModifier([uid, gid] {
            ::setgroups(0, nullptr);
            if (::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(99);
        });
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted(testsupport::kEventLimitMs));
        QByteArray errors;
        const bool told = waitFor(
            [&] {
                // Output is gathered over the polls, as the message can come in parts.
                errors += process.readAllStandardError();
                return errors.contains("cannot be given to a program running as root");
            },
            testsupport::kEventLimitMs);
        process.kill();
        process.waitForFinished(testsupport::kEventLimitMs);
        EXPECT_TRUE(told) << program.toStdString() << ": " << errors.toStdString();
        EXPECT_TRUE(errors.contains(("the machine root \"" + made.root() + "\"").toLocal8Bit())) << errors.toStdString();
    }
    // Checked once more at the end, after the starts as the user as well.
    EXPECT_FALSE(made.userAppends());
}

namespace {

// Writes the whole text with one call, because the kernel accepts an id map only as a single
// write. Without O_CREAT a missing file is an error, and a short write gives false.
bool writeText(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Passes an open descriptor to the process at the other end of a Unix socket, where it arrives as
// a new number for the same open folder. True means that the one data byte, and the descriptor
// with it, was sent.
bool sendDescriptor(int socket, int fd)
{
    // A stream socket needs at least one byte of ordinary data to carry a control message; its
    // value is not looked at.
    char byte = 'd';
    iovec data{&byte, 1};
    // The buffer is read as a cmsghdr, hence the alignment. CMSG_SPACE counts the padding after
    // the data, while the cmsg_len set below uses CMSG_LEN, which does not.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return ::sendmsg(socket, &message, 0) == 1;
}

// Waits for the message of sendDescriptor. Gives -1 on an error, when the other end closes without
// sending, or when the message carries no descriptor; otherwise the caller owns the result.
int receiveDescriptor(int socket)
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The flag makes the received descriptor close on exec, so it does not leak into other
    // programs the test starts. The receive gives 0 when the other process has ended, which also
    // differs from 1.
    if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    return fd;
}

// What a user hands a root program as its machine root through
// /proc/self/fd: a descriptor of a folder in a mount namespace of the user's
// own (as `unshare -Urm` makes), a tmpfs over /usr/local/share whose
// var/lib/Morlux and var/lib/morlux lead to a root-only folder. In root's
// view /proc/self/fd/N then reads as /usr/local/share, a folder of root's.
// The user's process holds the namespace while the object lives.
class UserNamespaceRoot {
public:
    // The child prepares the namespace and sends the folder's descriptor, while the parent waits
    // for it. Each failed step ends the child with its own code from 120 to 124, which userExit()
    // reports.
    UserNamespaceRoot(const TestUser& user, const QString& target)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        socket_ = ends[0];
        const int userEnd = ends[1];
        const uid_t uid = user.uid();
        const gid_t gid = user.gid();
        const std::string link = QFile::encodeName(target).toStdString();
        // A local copy, because using the member inside the lambda would capture this instead of
        // the number.
        const int parentEnd = socket_;
        // Each process closes its copy of the other's socket end. Otherwise neither would see the
        // end of the stream when the other one is gone.
        pid_ = startInChild([=] {
            ::close(parentEnd);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                return 120;
            // A process that changed its user is not dumpable, which leaves
            // its /proc files root's: the maps below could not be written.
            if (::prctl(PR_SET_DUMPABLE, 1) != 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeText("/proc/self/setgroups", "deny") ||
                !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return 121;
            // The mounts are made private first, so that the tmpfs stays inside this namespace and
            // does not appear on the machine.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("none", "/usr/local/share", "tmpfs", 0, "mode=0755") != 0)
                return 122;
            if (::mkdir("/usr/local/share/var", 0755) != 0 || ::mkdir("/usr/local/share/var/lib", 0755) != 0 ||
                ::symlink(link.c_str(), "/usr/local/share/var/lib/Morlux") != 0 ||
                ::symlink(link.c_str(), "/usr/local/share/var/lib/morlux") != 0)
                return 123;
            // Opened after the mount, so the descriptor refers to the tmpfs and not to the folder
            // below it.
            const int folder = ::open("/usr/local/share", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0 || !sendDescriptor(userEnd, folder))
                return 124;
            char end = 0;
            // Blocks until the parent closes its end, which makes read return 0. Until then this
            // process keeps its namespace alive.
            while (::read(userEnd, &end, 1) > 0) {
            }
            return 0;
        });
        ::close(userEnd);
        // The parent's copy of the child's end is already closed here, so a child that fails early
        // ends this wait with -1 instead of leaving it blocked.
        fd_ = receiveDescriptor(socket_);
        if (fd_ < 0 && pid_ > 0) {
            // Collects the child now to learn the failed step; the reset pid keeps the destructor
            // from waiting for it again.
            userExit_ = waitForChild(pid_);
            pid_ = -1;
        }
    }

    // The socket must be closed before the wait: its closing is what ends the child's read loop,
    // and the other order would block for ever.
    ~UserNamespaceRoot()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (socket_ >= 0)
            ::close(socket_);
        if (pid_ > 0)
            waitForChild(pid_);
    }

    // Stays owned by this object and is -1 when the tree could not be made.
    int descriptor() const { return fd_; }
    // How the user's process ended when it passed no descriptor.
    int userExit() const { return userExit_; }

private:
    int userExit_ = 0;
    int socket_ = -1;
    int pid_ = -1;
    int fd_ = -1;
};

// Hidden entries and broken links are included, so whatever a program leaves in the folder is
// noticed.
QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// The defaults describe a run that never ended by itself: exitCode stays -1 after a failed fork, a
// signal or a kill at the limit.
struct RootRun {
    bool ended = false;
    int exitCode = -1;
    QByteArray errors;
};

// Runs the program as root with the user's descriptor as its descriptor 3,
// until it ends or something appears in watched.
RootRun runWithDescriptor(const QString& program, const QStringList& arguments, const QStringList& environment,
                          int descriptor, const QString& watched)
{
    QTemporaryDir scratch;
    // Errors go to a file and not to a pipe, so the program cannot block on a full pipe while the
    // parent only polls.
    const std::string errorsPath = QFile::encodeName(scratch.filePath("errors")).toStdString();
    std::vector<std::string> strings{QFile::encodeName(program).toStdString()};
    for (const QString& argument : arguments)
        strings.push_back(argument.toStdString());
    // Marks where arguments end and environment begins. The setup with its two arguments gives 3,
    // so strings 0 to 2 go to argv and the rest to envp.
    const size_t argumentCount = strings.size();
    for (const QString& entry : environment)
        strings.push_back(entry.toStdString());
    std::vector<char*> argv;
    std::vector<char*> envp;
    // The pointers are taken once the list is complete, because a later push_back could move the
    // strings and leave the pointers dangling.
    for (size_t i = 0; i < strings.size(); ++i)
        (i < argumentCount ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int errors = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The copy at number 3 is what /proc/self/fd/3 names in the program, and unlike the
        // received descriptor it stays open across exec. Codes 97 and 98 tell a failed preparation
        // from a failed exec; both are nonzero, but the expected message is then missing.
        if (errors < 0 || ::dup2(errors, 2) < 0 || ::dup2(descriptor, 3) < 0)
            ::_exit(97);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(98);
    }
    RootRun run;
    if (pid < 0)
        return run;
    int status = 0;
    bool reaped = false;
    testsupport::waitUntil(
        [&] {
            // With WNOHANG waitpid gives 0 while the program runs. The status is valid only once
            // reaped is true, so the process is not waited for a second time.
            reaped = ::waitpid(pid, &status, WNOHANG) == pid;
            return reaped || !entriesOf(watched).isEmpty();
        },
        120000);
    // Reached when something appeared in the watched folder or the limit passed. The run then
    // counts as not ended, even though the killed process is collected here.
    if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.ended = reaped && WIFEXITED(status);
    run.exitCode = run.ended ? WEXITSTATUS(status) : -1;
    run.errors = readFileBytes(QString::fromStdString(errorsPath));
    return run;
}

}  // namespace

// The attack through /proc: the machine root is /proc/self/fd/3, a user's
// folder in the user's own mount namespace, whose var/lib/Morlux leads to a
// folder only root may change (as /etc). Both the setup (--machine-root, as
// pkexec runs it) and morlux-settings (MORLUX_ROOT) refuse it with the clear
// message and make nothing there.
TEST(OptionsElevation, AMachineRootThroughProcIsRefused)
{
    TestUser user;
    SKIP_UNLESS_USER(user);
    // rootInEnvironment tells the two ways apart: the setup gets the path as an argument, the
    // settings program through MORLUX_ROOT.
    struct Case {
        QString program;
        QStringList arguments;
        bool rootInEnvironment;
    };
    const Case cases[] = {
        {QStringLiteral(MORLUX_SETUP_PATH), {"--machine-root", "/proc/self/fd/3"}, false},
        {QStringLiteral(MORLUX_SETTINGS_PATH), {"set", "STORE_ID", "0123456789abcdef0123456789abcdef"}, true},
    };
    for (const Case& c : cases) {
        const QString name = QFileInfo(c.program).fileName();
        SCOPED_TRACE(name.toStdString());
        // A fresh folder for each case, so an entry found in it comes from the program just run.
        QTemporaryDir base;
        const QString victim = base.filePath("etc");
        ASSERT_TRUE(QDir().mkdir(victim));
        ::chmod(QFile::encodeName(victim).constData(), 0755);
        // Must live until the run is over, since its destructor ends the process that holds the
        // namespace.
        UserNamespaceRoot tree(user, victim);
        // Some machines do not let ordinary users make such namespaces. That says nothing about
        // the programs, so the test is skipped and the code of the failed step is shown.
        if (tree.descriptor() < 0)
            GTEST_SKIP() << "the test user cannot make a mount namespace of its own here (unshare -Urm), step "
                         << tree.userExit();
        QTemporaryDir runtime;
        // This list is the program's entire environment, as execve adds nothing of the test's own.
        QStringList environment = {"PATH=" + qEnvironmentVariable("PATH"), "HOME=/root", "QT_QPA_PLATFORM=offscreen",
                                   "XDG_RUNTIME_DIR=" + runtime.path()};
        if (c.rootInEnvironment)
            environment << QStringLiteral("MORLUX_ROOT=/proc/self/fd/3");
        const RootRun run = runWithDescriptor(c.program, c.arguments, environment, tree.descriptor(), victim);
        EXPECT_TRUE(run.ended && run.exitCode != 0) << name.toStdString() << " went on with the user's machine root";
        // The message blames /proc, a part of the path as it was given, so the refusal does not
        // depend on where the descriptor leads or who owns that folder.
        EXPECT_TRUE(run.errors.contains((name + " runs as root and does not use the machine root "
                                                "\"/proc/self/fd/3\": \"/proc\" lies in /proc")
                                            .toLocal8Bit()))
            << run.errors.toStdString();
        EXPECT_TRUE(entriesOf(victim).isEmpty()) << entriesOf(victim).join(' ').toStdString();
    }
}
