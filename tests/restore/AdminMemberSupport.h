#pragma once

// Restores run by a member of the administrators group who is not root: the
// group and its member made for the test, the command-line host started as
// that member, and the /dev/disk/by-uuid link udev would make for a loop
// volume where udev does not run.

#include "foundation/Registry.h"
#include "tests/restore/HostProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TemporaryAccounts.h"
#include "tests/support/TestUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// The administrators group of the test's own (ADMIN_GROUP) with a member.
class AdministratorMember {
public:
    AdministratorMember()
    {
        if (!accounts_.made())
            return;
        const passwd* entry = ::getpwnam(accounts_.member.toLocal8Bit().constData());
        if (!entry)
            return;
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        RegistryKey key;
        made_ = key.create() == 0 && key.writeText("ADMIN_GROUP", accounts_.group) == 0 && config_.isValid() &&
                ::chown(QFile::encodeName(config_.path()).constData(), uid_, gid_) == 0;
    }

    bool made() const { return made_; }
    QString group() const { return accounts_.group; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // The host, started as the member with the group as its one
    // supplementary group and a user configuration of the member's own.
    HostRun runHost(const QStringList& arguments, int timeoutMs = 120000) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", config_.path());
        environment.insert("HOME", config_.path());
        process.setProcessEnvironment(environment);
        const uid_t uid = uid_;
        const gid_t gid = gid_;
        const gid_t admins = accounts_.groupId();
        process.setChildProcessModifier([uid, gid, admins] {
            if (::setgroups(1, &admins) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(124);
        });
        process.start(hostPath(), arguments);
        return finishHost(process, timeoutMs);
    }

    // Runs body in a forked child that has become the member, with the group.
    int runInChild(const std::function<int()>& body) const
    {
        const gid_t admins = accounts_.groupId();
        return ::runInChild([&] {
            if (::setgroups(1, &admins) != 0 || ::setresgid(gid_, gid_, gid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0)
                return 124;
            return body();
        });
    }

private:
    TemporaryAccounts accounts_;
    QTemporaryDir config_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

// /dev/disk/by-uuid/<uuid> -> the volume's device, as udev names it; removed
// again at the end (the folders stay for other volumes).
class UdevUuidLink {
public:
    explicit UdevUuidLink(const LoopVolume& volume) : link_("/dev/disk/by-uuid/" + volume.uuid())
    {
        QString device;
        if (!runCommand("findmnt", {"-n", "-o", "SOURCE", volume.mountPoint()}, &device))
            return;
        QDir().mkpath("/dev/disk/by-uuid");
        ours_ = QFile::link(device.trimmed(), link_);
        present_ = ours_ || QFileInfo(link_).isSymLink();
    }
    ~UdevUuidLink()
    {
        if (ours_)
            QFile::remove(link_);
    }
    bool present() const { return present_; }

private:
    QString link_;
    bool ours_ = false;
    bool present_ = false;
};

// Lets the member through the test's temporary folders down to the machine
// root, which the product's own rights govern from there.
inline void letMembersIn(const QString& machineRoot)
{
    TestUser::letThrough(machineRoot + "/x");
    ::chmod(QFile::encodeName(machineRoot).constData(), 0755);
}
