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
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using traytest::waitFor;

namespace {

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
    qputenv("QT_PLUGIN_PATH", "/home/someone/plugins");
    const QStringList arguments =
        rootelevation::pkexecArguments("/usr/bin/MorluxOptions", rootelevation::passedEnvironment());
    EXPECT_EQ(arguments, (QStringList{"/usr/bin/env", "DISPLAY=:7", "MORLUX_ROOT=/srv/root", "/usr/bin/MorluxOptions"}));
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("MORLUX_ROOT");
    if (display.isEmpty())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", display);
    EXPECT_TRUE(rootelevation::failureText(0, "MorluxOptions").isEmpty());
    EXPECT_FALSE(rootelevation::failureText(127, "MorluxOptions").isEmpty());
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
    writeFileBytes(action, "<policyconfig><action id=\"org.morlux.tarvik.setup\"><annotate "
                           "key=\"org.freedesktop.policykit.exec.path\">" +
                               program.toUtf8() + "</annotate></action></policyconfig>\n");
    EXPECT_TRUE(rootelevation::actionCovers(action, program));
    EXPECT_FALSE(rootelevation::actionCovers(action, dir.filePath("MorluxOptions")));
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
        QTemporaryDir emptyPath;
        QTemporaryDir runtime;
        ::chown(runtime.path().toLocal8Bit().constData(), kNobodyId, kNobodyId);
        ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
        QProcess process;
        QProcessEnvironment env;
        env.insert("PATH", emptyPath.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", "/nonexistent");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        process.setProcessEnvironment(env);
        process.setChildProcessModifier([] {
            ::setgroups(0, nullptr);
            if (::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0)
                ::_exit(99);
        });
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted(testsupport::kEventLimitMs));
        QByteArray errors;
        const bool told = waitFor(
            [&] {
                errors += process.readAllStandardError();
                return errors.contains("pkexec (polkit) is not installed");
            },
            testsupport::kEventLimitMs);
        process.kill();
        process.waitForFinished(testsupport::kEventLimitMs);
        EXPECT_TRUE(told) << relative << ": " << errors.toStdString();
        EXPECT_TRUE(errors.contains(QFileInfo(program).fileName().toLocal8Bit())) << relative;
    }
}

namespace {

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
    explicit UserMadeRoot(const TestUser& user) : user_(user)
    {
        ::chmod(QFile::encodeName(base_.path()).constData(), 0711);
        QDir().mkpath(systemFolder());
        ::chmod(QFile::encodeName(systemFolder()).constData(), 0755);
        writeFileBytes(systemFile(), QByteArray());
        ::chmod(QFile::encodeName(systemFile()).constData(), 0600);
        QDir().mkpath(root());
        const QString storeId = QStringLiteral("0123456789abcdef0123456789abcdef");
        const QList<QStringList> settingsMade = {
            {"set", "StoreType", "NAS"}, {"set", "STORE_ID", storeId}, {"set", "ADMIN_GROUP", user.name()}};
        bool set = true;
        for (const QStringList& arguments : settingsMade)
            set = set && runWithRoot(QStringLiteral(MORLUX_SETTINGS_PATH), arguments);
        const QByteArray previous = qgetenv("MORLUX_ROOT");
        qputenv("MORLUX_ROOT", QFile::encodeName(root()));
        optionsDatabase_ = dbsDir() + nasOptionsDbFileName(storeId);
        qputenv("MORLUX_ROOT", previous);
        if (!set)
            return;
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
        return user_.run([&] {
                   const int fd = ::open(file.constData(), O_WRONLY | O_APPEND);
                   if (fd < 0)
                       return 1;
                   const bool written = ::write(fd, "intruder::0:0\n", 14) == 14;
                   ::close(fd);
                   return written ? 0 : 1;
               }) == 0;
    }

private:
    bool runWithRoot(const QString& program, const QStringList& arguments) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MORLUX_ROOT", root());
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        return process.waitForFinished(testsupport::kEventLimitMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    const TestUser& user_;
    QTemporaryDir base_;
    QString optionsDatabase_;
    bool made_ = false;
};

struct RootProgram {
    QString path;
    QStringList arguments;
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
        const bool ended = process.waitForFinished(testsupport::kEventLimitMs);
        if (!ended) {
            process.kill();
            process.waitForFinished(testsupport::kEventLimitMs);
        }
        const QString name = QFileInfo(program.path).fileName();
        const QByteArray errors = process.readAllStandardError();
        EXPECT_TRUE(ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() != 0)
            << name.toStdString() << " went on with the user's machine root";
        EXPECT_TRUE(errors.contains((name + " runs as root and does not use the machine root \"" + made.root() +
                                     "\": \"" + made.root() + "\" is owned by user")
                                        .toLocal8Bit()))
            << name.toStdString() << ": " << errors.toStdString();
        EXPECT_FALSE(aclOf(made.systemFile()).contains("group:" + user.name())) << name.toStdString();
        EXPECT_FALSE(made.userAppends()) << name.toStdString();
    }

    // The user's own start of either program asks for no password with it.
    QTemporaryDir runtime;
    ::chown(QFile::encodeName(runtime.path()).constData(), user.uid(), user.gid());
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    for (const QString& program : {builtProgram("options/MorluxOptions"), QStringLiteral(MORLUX_SETUP_PATH)}) {
        QProcess process;
        QProcessEnvironment env;
        env.insert("PATH", qEnvironmentVariable("PATH"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", "/nonexistent");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("MORLUX_ROOT", made.root());
        process.setProcessEnvironment(env);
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
                errors += process.readAllStandardError();
                return errors.contains("cannot be given to a program running as root");
            },
            testsupport::kEventLimitMs);
        process.kill();
        process.waitForFinished(testsupport::kEventLimitMs);
        EXPECT_TRUE(told) << program.toStdString() << ": " << errors.toStdString();
        EXPECT_TRUE(errors.contains(("the machine root \"" + made.root() + "\"").toLocal8Bit())) << errors.toStdString();
    }
    EXPECT_FALSE(made.userAppends());
}
