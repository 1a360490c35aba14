/*
 * Creates the account, looks up its ids and lends them to a forked child in run(). made_ is set
 * last, so the destructor removes only an account that was fully set up.
 */
#include "tests/support/TestUser.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/LoopVolume.h"

#include <QRandomGenerator>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

TestUser::TestUser()
{
    if (::geteuid() != 0) {
        reason_ = QStringLiteral("not running as root");
        return;
    }
    // The random part is below 1048576 and written in base 36: process 4321 with 35 gives
    // "mxu4321xz".
    name_ = QStringLiteral("mxu%1x%2")
                .arg(::getpid())
                .arg(QRandomGenerator::global()->bounded(1u << 20), 0, 36);
    if (!runCommand(QStringLiteral("useradd"),
                    {QStringLiteral("-M"), QStringLiteral("-U"), QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin"),
                     name_})) {
        reason_ = QStringLiteral("useradd failed");
        return;
    }
    const passwd* entry = ::getpwnam(name_.toLocal8Bit().constData());
    if (!entry) {
        reason_ = QStringLiteral("the new account cannot be looked up");
        // Removed here, since made_ is still false and the destructor would leave it.
        runCommand(QStringLiteral("userdel"), {name_});
        return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    made_ = true;
}

TestUser::~TestUser()
{
    if (made_)
        runCommand(QStringLiteral("userdel"), {name_});
}

int TestUser::run(const std::function<int()>& body) const
{
    if (!made_)
        return -2;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    return runInChild([&] {
        // The groups go first: once the uid has changed, the process may no longer change them.
        // Code 124 means the switch failed and body did not run.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            return 124;
        return body();
    });
}
