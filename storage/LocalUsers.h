#pragma once

#include "platform/FsIdentity.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

// The local accounts a NAS store reaches a mounted share as: the system's own
// backup account, a locked system user made once per machine; a process that
// is not root cannot switch and works as itself. An account answers the
// identity a thread switches its file access to; none means the thread's own.
//
// Accounts are shared (std::shared_ptr): a store that replaces its account
// leaves the old one alive for the operations still running under it.

inline constexpr const char* kBackupAccountName = "TarvikBackup";

class TarvikLocalUser {
public:
    virtual ~TarvikLocalUser() = default;

    // Looked up on first use; a failed lookup is tried again at the next
    // call. Safe from several threads at once.
    std::optional<platform::UnixIdentity> identity();

protected:
    virtual std::optional<platform::UnixIdentity> acquire() = 0;

private:
    std::mutex mutex_;
    std::optional<platform::UnixIdentity> identity_;
};

// A local account known by name.
class TarvikRegularUser : public TarvikLocalUser {
public:
    explicit TarvikRegularUser(const QString& userName) : userName_(userName) {}
    QString userName() const { return userName_; }

protected:
    std::optional<platform::UnixIdentity> acquire() override { return logon(); }
    // The account's user and group; logs "Logon User failed:" when there is no
    // such account.
    virtual std::optional<platform::UnixIdentity> logon();

private:
    QString userName_;
};

// The system's own account. It has no password: it is locked, has no login
// shell, and is only ever taken on by a root process switching its file
// access, which needs none.
class TarvikBackupUser : public TarvikRegularUser {
public:
    explicit TarvikBackupUser(const QString& userName = QString::fromLatin1(kBackupAccountName))
        : TarvikRegularUser(userName)
    {
    }

    // Only root may switch to another account's identity.
    static bool enablePrivilege(const QString& name);

protected:
    std::optional<platform::UnixIdentity> logon() override;
};

// The owner of the active graphical session. Only a root process can take on
// that identity; anywhere else the thread keeps its own.
class TarvikCurrentUser : public TarvikLocalUser {
protected:
    std::optional<platform::UnixIdentity> acquire() override;
};

// Makes the user's local account unless it exists (an existing account is
// left as it is). False, logged, when it cannot be made.
bool createAccount(TarvikRegularUser& user);

// The backup account of this name when it exists or can be made and can be
// taken on. Otherwise, in a root process, null (logged): the share is then not
// used at all, never written as another user. In a process that is not root,
// an account without identity, so the process works as itself. The backup
// account object is made once per process and shared by every caller.
std::shared_ptr<TarvikLocalUser> makeStoreUser(const QString& backupAccountName = QString::fromLatin1(kBackupAccountName));

// Runs the calling thread's file access as the account for the life of the
// object and switches it back when the object goes, also during an exception.
// An account without identity leaves the thread as it is. Throws
// MorluxException "Run as user failed" (-1) when the switch does not take.
class Impersonation {
public:
    explicit Impersonation(std::shared_ptr<TarvikLocalUser> user);
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;

    bool active() const { return scope_.switched(); }

private:
    std::shared_ptr<TarvikLocalUser> user_;  // outlives the switch
    platform::FsIdentityScope scope_;
};
