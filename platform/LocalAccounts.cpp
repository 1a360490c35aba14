/*
 * Answers account questions through the reentrant passwd calls, creates accounts by running
 * useradd, and finds the signed-in user. findUser() serves both lookup directions.
 * activeSessionUser() asks logind first and falls back to utmp, whose login names go through
 * lookupUser() to become user ids. Failed lookups and failed account creation set errno before
 * recording it as the last error.
 */
#include "platform/LocalAccounts.h"

#include "platform/DescriptorIo.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

namespace platform {

namespace {

// Looks up by name, or by uid when name is null. The strings of the returned entry point into
// buffer, so the caller must keep the buffer alive and unchanged while using them.
std::optional<passwd> findUser(const char* name, uid_t uid, std::vector<char>& buffer)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = name ? ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                               : ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. Starting from 16384 bytes, six doublings reach the
        // limit of 1048576, where ERANGE becomes a plain failure.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) {
            // These calls return their error number, and a missing user is a zero result with a
            // null pointer, so errno is filled in here.
            errno = error != 0 ? error : ENOENT;
            setLastErrorFromErrno();
            return std::nullopt;
        }
        return entry;
    }
}

bool isGraphicalSession(const char* session)
{
    char* type = nullptr;
    if (sd_session_get_type(session, &type) < 0)
        return false;
    const bool graphical = std::strcmp(type, "x11") == 0 || std::strcmp(type, "wayland") == 0 ||
                           std::strcmp(type, "mir") == 0;
    std::free(type);
    return graphical;
}

std::optional<uid_t> logindSessionUser()
{
    char* session = nullptr;
    uid_t uid = 0;
    // A text session in front on the seat does not end the search: the loop below may still find
    // an active graphical session elsewhere.
    if (sd_seat_get_active("seat0", &session, &uid) >= 0) {
        const bool graphical = isGraphicalSession(session);
        std::free(session);
        if (graphical)
            return uid;
    }
    char** sessions = nullptr;
    const int count = sd_get_sessions(&sessions);
    std::optional<uid_t> found;
    // A negative count skips the loop. After a match the loop goes on, because each session string
    // has to be freed as well as the array.
    for (int i = 0; i < count; ++i) {
        uid_t owner = 0;
        if (!found && sd_session_is_active(sessions[i]) > 0 && isGraphicalSession(sessions[i]) &&
            sd_session_get_uid(sessions[i], &owner) >= 0)
            found = owner;
        std::free(sessions[i]);
    }
    std::free(sessions);
    return found;
}

std::optional<uid_t> utmpSessionUser()
{
    std::optional<std::string> graphical;
    std::optional<std::string> any;
    ::setutxent();
    while (const utmpx* entry = ::getutxent()) {
        if (entry->ut_type != USER_PROCESS)
            continue;
        // ut_user has no terminating null when the name fills the whole field, so the length is
        // bounded by the field size.
        const std::string user(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
        if (user.empty())
            continue;
        // An X display such as ":0" in the line or host field marks a graphical login; the first
        // one wins over an earlier text login.
        if (!graphical && (entry->ut_line[0] == ':' || entry->ut_host[0] == ':'))
            graphical = user;
        if (!any)
            any = user;
    }
    ::endutxent();
    const std::optional<std::string> chosen = graphical ? graphical : any;
    if (!chosen)
        return std::nullopt;
    if (const auto identity = lookupUser(*chosen))
        return identity->uid;
    return std::nullopt;
}

}  // namespace

std::optional<UnixIdentity> lookupUser(const std::string& name)
{
    // c_str() would end at an embedded null, so "root\0x" would find root.
    if (name.empty() || name.find('\0') != std::string::npos) {
        errno = EINVAL;
        setLastErrorFromErrno();
        return std::nullopt;
    }
    std::vector<char> buffer;
    const auto entry = findUser(name.c_str(), 0, buffer);
    if (!entry)
        return std::nullopt;
    return UnixIdentity{entry->pw_uid, entry->pw_gid};
}

std::optional<std::string> userNameOf(uid_t uid)
{
    std::vector<char> buffer;
    const auto entry = findUser(nullptr, uid, buffer);
    if (!entry)
        return std::nullopt;
    // Copies the name before the buffer it points into is destroyed.
    return std::string(entry->pw_name);
}

// Runs useradd with its output and error streams on one pipe, so that its messages can be returned
// in *error. Blocks until the tool has exited.
bool createSystemUser(const std::string& name, std::string* error)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        setLastErrorFromErrno();
        *error = std::strerror(errno);
        return false;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates at 1 and 2 lose the close-on-exec flag, so they survive in the tool while the
    // original pipe descriptors close.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    // No password is given: the account is locked and is only ever taken on
    // by a root service switching its file-system identity.
    const char* program = "/usr/sbin/useradd";
    // The "--" keeps a name that begins with a dash from being read as an option.
    std::vector<std::string> args = {"useradd",  "--system",      "--shell",     "/usr/sbin/nologin",
                                     "--home-dir", "/nonexistent", "--no-create-home", "--user-group",
                                     "--",        name};
    std::vector<char*> argv;
    // argv points into the strings of args, which must not change until the spawn.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The tool gets only this variable, nothing from the caller's environment.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds a write end, the read below would never see the end of the pipe.
    writeEnd.reset();
    if (spawned != 0) {
        errno = spawned;
        setLastErrorFromErrno();
        *error = std::string("cannot run useradd: ") + std::strerror(spawned);
        return false;
    }
    std::string output;
    // Reading comes before waiting: a tool blocked on a full pipe would never exit.
    readToEnd(readEnd.get(), output);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    *error = output.empty() ? "useradd failed" : output;
    // An exit status carries no errno value, so every failure of the tool is reported as EPERM.
    errno = EPERM;
    setLastErrorFromErrno();
    return false;
}

bool processIsRoot() { return ::geteuid() == 0; }

std::optional<uid_t> activeSessionUser()
{
    if (const auto uid = logindSessionUser())
        return uid;
    return utmpSessionUser();
}

}  // namespace platform
