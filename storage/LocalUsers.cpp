/*
 * Finds or makes the account a mounted share is reached as, and switches a thread's file access to
 * it. makeStoreUser picks the account, identity looks it up and keeps the result, and an
 * Impersonation object applies it until it is destroyed. The account kinds differ in how acquire
 * finds an identity; no identity leaves the thread as it is. The table of accounts and each
 * account's identity have their own locks, so threads can share one account object.
 */
#include "storage/LocalUsers.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "platform/LocalAccounts.h"
#include "platform/SystemError.h"

#include <QHash>

namespace {

void log(const QString& message) { ServiceLog::instance().write(message); }

}  // namespace

std::optional<platform::UnixIdentity> TarvikLocalUser::identity()
{
    std::lock_guard lock(mutex_);
    // The lock is held during the look-up, so threads that arrive together wait for one result
    // instead of each asking.
    if (!identity_)
        identity_ = acquire();
    return identity_;
}

std::optional<platform::UnixIdentity> TarvikRegularUser::logon()
{
    const auto identity = platform::lookupUser(userName_.toStdString());
    if (!identity)
        log("Logon User failed:" + userName_ + ' ' + numberText(platform::lastError()));
    return identity;
}

bool TarvikBackupUser::enablePrivilege(const QString& name)
{
    if (platform::processIsRoot())
        return true;
    log("Cannot enable " + name + ": the process does not run as root");
    return false;
}

std::optional<platform::UnixIdentity> TarvikBackupUser::logon()
{
    // The base version is named outright because logon is virtual: a plain call would come back
    // here without end.
    const auto identity = TarvikRegularUser::logon();
    if (!identity || !enablePrivilege(QStringLiteral("the backup privilege")))
        return std::nullopt;
    return identity;
}

std::optional<platform::UnixIdentity> TarvikCurrentUser::acquire()
{
    if (!platform::processIsRoot())
        return std::nullopt;
    const auto uid = platform::activeSessionUser();
    if (!uid)
        return std::nullopt;
    const auto name = platform::userNameOf(*uid);
    return name ? platform::lookupUser(*name) : std::nullopt;
}

bool createAccount(TarvikRegularUser& user)
{
    const std::string name = user.userName().toStdString();
    if (platform::lookupUser(name))
        return true;
    std::string error;
    if (platform::createSystemUser(name, &error))
        return true;
    log("Cannot create the account " + user.userName() + ": " + QString::fromStdString(error));
    return false;
}

std::shared_ptr<TarvikLocalUser> makeStoreUser(const QString& backupAccountName)
{
    static std::mutex mutex;
    static QHash<QString, std::shared_ptr<TarvikLocalUser>> made;
    std::lock_guard lock(mutex);
    // The hash gives a null pointer for a name it does not hold, so the first call goes on to make
    // the account.
    if (const auto existing = made.value(backupAccountName))
        return existing;
    auto backup = std::make_shared<TarvikBackupUser>(backupAccountName);
    // The account must exist before its identity can be looked up, and it is remembered only when
    // both succeed. Without root, an existing account passes createAccount but gets no identity,
    // which leads to the last return.
    if (createAccount(*backup) && backup->identity()) {
        made.insert(backupAccountName, backup);
        return backup;
    }
    // A root process would otherwise write the share as whoever is signed
    // in, who could then change or delete every user's backups.
    if (platform::processIsRoot()) {
        log("The mounted share is not used: its account " + backupAccountName +
            " cannot be made or taken on, and the share is never written as another user");
        return nullptr;
    }
    return std::make_shared<TarvikCurrentUser>();
}

Impersonation::Impersonation(std::shared_ptr<TarvikLocalUser> user) : user_(std::move(user))
{
    if (!user_)
        return;
    const auto identity = user_->identity();
    if (!identity)
        return;
    if (!scope_.switchTo(*identity)) {
        log("Switching the file-system identity failed:" + numberText(platform::lastError()));
        throw MorluxException("Run as user failed", -1);
    }
}
