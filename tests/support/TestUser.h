#pragma once

#include <QString>

#include <functional>
#include <sys/types.h>

// A real unprivileged account made for one test with useradd (no home, no
// login shell, a name unique to the run) and removed with userdel at the end.
// Needs root: without it, or when useradd fails, made() is false and
// skipReason() says why.
class TestUser {
public:
    TestUser();
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool made() const { return made_; }
    QString skipReason() const { return reason_; }
    QString name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs body in a forked child that has become this user (its uid and
    // primary group only); the child's exit code, or -1.
    int run(const std::function<int()>& body) const;

private:
    QString name_;
    QString reason_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

#define SKIP_UNLESS_USER(user)                                                               \
    do {                                                                                     \
        if (!(user).made())                                                                  \
            GTEST_SKIP() << "needs a test account: " << (user).skipReason().toStdString();  \
    } while (0)
