/*
 * Makes and removes accounts with the system's own tools, each run through runProgram, which waits
 * for the exit code. The names are set even without root, but then no account is made and the
 * destructor has nothing to do.
 */
#include "tests/support/TemporaryAccounts.h"
#include "tests/support/WaitUntil.h"

#include <QProcess>
#include <QRandomGenerator>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

bool runProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(testsupport::kEventLimitMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TemporaryAccounts::TemporaryAccounts()
{
    // With process 4321 and random number 57 the group is "mxadm432157".
    const QString tag = QString::number(::getpid()) + QString::number(QRandomGenerator::global()->bounded(1000));
    group = "mxadm" + tag;
    member = "mxmem" + tag;
    other = "mxoth" + tag;
    if (::geteuid() != 0)
        return;
    // The group comes first because useradd -G needs it to exist; the first failure ends the
    // chain.
    made_ = runProgram("groupadd", {group}) &&
            runProgram("useradd", {"-M", "-N", "-g", "nogroup", "-G", group, "-s", "/usr/sbin/nologin", member}) &&
            runProgram("useradd", {"-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", other});
}

TemporaryAccounts::~TemporaryAccounts()
{
    if (::geteuid() != 0)
        return;
    // Not tied to made_, so a set-up that failed halfway is cleaned up too.
    runProgram("userdel", {member});
    runProgram("userdel", {other});
    runProgram("groupdel", {group});
}

uid_t TemporaryAccounts::uidOf(const QString& user) const
{
    const passwd* entry = ::getpwnam(user.toLocal8Bit().constData());
    return entry ? entry->pw_uid : static_cast<uid_t>(-1);
}

gid_t TemporaryAccounts::groupId() const
{
    const struct group* entry = ::getgrnam(group.toLocal8Bit().constData());
    return entry ? entry->gr_gid : static_cast<gid_t>(-1);
}
