#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// A group and two users made for a test (one a member of the group, one
// not), with names of their own, removed again at the end. Needs root:
// made() is false without it or when the account tools fail.
class TemporaryAccounts {
public:
    TemporaryAccounts();
    ~TemporaryAccounts();
    TemporaryAccounts(const TemporaryAccounts&) = delete;
    TemporaryAccounts& operator=(const TemporaryAccounts&) = delete;

    bool made() const { return made_; }
    uid_t uidOf(const QString& user) const;
    gid_t groupId() const;

    QString group, member, other;

private:
    bool made_ = false;
};

// Runs a program and tells whether it ended with 0 within 20 seconds.
bool runProgram(const QString& program, const QStringList& arguments);
