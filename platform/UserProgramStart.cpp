/*
 * Starts a program as a given user through two forks, so that it ends up in a session of its own
 * and is no child of this process. The account is looked up before the first fork; the grandchild
 * takes on the identity and environment in becomeAndRun() and executes the program. A
 * close-on-exec pipe carries the outcome back to startDetachedAsUser(), which waits for it. The
 * desktopUser() functions choose the user to pass in.
 */
#include "platform/UserProgramStart.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// lstat does not follow a link, so a link to a folder of the user does not count.
bool isFolderOf(const std::string& path, uid_t user)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user;
}

// In the grandchild: tells the parent through the pipe and ends.
[[noreturn]] void failChild(int readyFd)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(readyFd, &byte, 1);
    ::_exit(127);
}

// In the grandchild: become the user and run the program. Never returns.
struct Account {
    uid_t user = 0;
    gid_t group = 0;
    std::string name;
    std::string home;
    std::vector<gid_t> groups;
};

[[noreturn]] void becomeAndRun(const Account& account, const std::string& program,
                               const std::vector<std::string>& arguments, int readyFd)
{
    const uid_t user = account.user;
    // The same user keeps its groups, environment and working folder as they are.
    if (user != ::geteuid()) {
        const gid_t group = account.group;
        const std::string& name = account.name;
        const std::string& home = account.home;
        // The order matters: setgroups and setgid need root's rights, which setuid gives up, so
        // the user id goes last.
        if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)
            failChild(readyFd);
        if (::setuid(0) == 0)
            failChild(readyFd);  // the change did not hold
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("USER", name.c_str(), 1);
        ::setenv("LOGNAME", name.c_str(), 1);
        const std::string runtime = "/run/user/" + std::to_string(user);
        if (isFolderOf(runtime, user)) {
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            const std::string bus = runtime + "/bus";
            if (::access(bus.c_str(), F_OK) == 0)
                ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        // A home that cannot be entered, missing for instance, is no reason to fail; the program
        // starts in "/" instead.
        if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0)
            failChild(readyFd);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    failChild(readyFd);
}

std::optional<uid_t> userIdText(const std::string& text)
{
    // Ten digits hold the largest 32-bit id, 4294967295, and keep stoull from overflowing. Signs
    // and spaces are refused as well, which stoull alone would accept.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long value = std::stoull(text);
    // The id -1, 4294967295 for a 32-bit uid_t, means "no user" in system calls and is refused.
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1)))
        return std::nullopt;
    return static_cast<uid_t>(value);
}

std::string environmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

uid_t desktopUser(const std::string& pkexecUid, const std::string& sudoUid, uid_t ownUser)
{
    // The first text that is a valid id wins: "" and "1000" give 1000, "1000" and "1001" also give
    // 1000.
    for (const std::string* text : {&pkexecUid, &sudoUid}) {
        if (const std::optional<uid_t> user = userIdText(*text))
            return *user;
    }
    return ownUser;
}

uid_t desktopUser() { return desktopUser(environmentText("PKEXEC_UID"), environmentText("SUDO_UID"), ::geteuid()); }

bool startDetachedAsUser(uid_t user, const std::string& program, const std::vector<std::string>& arguments)
{
    // Everything that reads files or allocates is done before the fork.
    Account account;
    account.user = user;
    if (user != ::geteuid()) {
        const passwd* entry = ::getpwuid(user);
        if (!entry)
            return false;
        account.group = entry->pw_gid;
        account.name = entry->pw_name;
        account.home = entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "/";
        int count = 64;
        account.groups.resize(static_cast<size_t>(count));
        // With more than 64 groups the call fails and sets count to the number needed, so the
        // second call has the room.
        if (::getgrouplist(account.name.c_str(), account.group, account.groups.data(), &count) < 0) {
            account.groups.resize(static_cast<size_t>(count));
            ::getgrouplist(account.name.c_str(), account.group, account.groups.data(), &count);
        }
        account.groups.resize(static_cast<size_t>(std::max(count, 0)));
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    // The middle process starts the new session and exits at once, which leaves the grandchild to
    // be adopted by init or a subreaper. As it does not lead the session, it cannot gain a
    // controlling terminal by opening one.
    if (child == 0) {
        ::close(ready[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0)
            ::_exit(1);
        if (grandchild > 0)
            ::_exit(0);
        // The pipe closes on exec: the parent reads end of file then, and a
        // byte when the program could not be started.
        becomeAndRun(account, program, arguments, ready[1]);
    }
    ::close(ready[1]);
    int status = 0;
    // This reaps the middle process, which ends right after its fork, so the wait is short and
    // leaves no zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char byte = 0;
    ssize_t got = 0;
    do {
        // Blocks until the grandchild has executed the program or failed. The parent's own write
        // end must be closed by now, or end of file would never come.
        got = ::read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    // Success needs both: the middle process exited with 0, so the second fork worked, and the
    // pipe ended without a byte, so no failure was reported.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
}

}  // namespace platform
