/*
 * Builds the text of an init script and manages the run level links that point to it. The script
 * text is only returned as a string, so writing it into init.d is left to the caller. Adding,
 * removing and checking links all walk the same set of paths through one helper, so the three
 * agree on which links belong to a name. No state is kept between calls.
 */
#include "platform/InitScript.h"

#include "platform/SystemError.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// These levels and the stop levels below must match Default-Start and Default-Stop in the header
// that initScriptText writes.
constexpr const char* kStartLevels = "2345";
constexpr const char* kStopLevels = "016";

// For "/etc", '2', true and "demo" this gives "/etc/rc2.d/S01demo"; a stop link in level 0 would
// be "/etc/rc0.d/K01demo".
std::string linkPath(const std::string& etcFolder, char level, bool start, const std::string& name)
{
    return etcFolder + "/rc" + level + ".d/" + (start ? "S01" : "K01") + name;
}

template <typename Action>
void forEachLink(const std::string& etcFolder, const std::string& name, Action action)
{
    for (const char* level = kStartLevels; *level; ++level)
        action(linkPath(etcFolder, *level, true, name), *level);
    for (const char* level = kStopLevels; *level; ++level)
        action(linkPath(etcFolder, *level, false, name), *level);
}

}  // namespace

std::string shellQuoted(const std::string& word)
{
    std::string result = "'";
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'. An empty word becomes '' and
    // still counts as an argument.
    for (const char c : word)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

std::string initScriptText(const InitScript& script)
{
    std::string environment;
    for (const auto& [name, value] : script.environment)
        environment += "export " + name + "=" + shellQuoted(value) + "\n";
    std::string arguments;
    // Starts at 1 because the first element is the program, which goes into DAEMON.
    for (size_t i = 1; i < script.command.size(); ++i)
        arguments += " " + shellQuoted(script.command[i]);
    const std::string program = script.command.empty() ? std::string() : script.command.front();
    const std::string timeout = std::to_string(script.stopTimeoutSeconds);
    // With a timeout of 60 the retry schedule is TERM/60/KILL/5: SIGTERM, up to 60 seconds of
    // waiting, then SIGKILL and up to 5 more. Through --oknodo, stopping a program that is not
    // running succeeds, so restart still goes on to start it.
    return "#!/bin/sh\n"
           "### BEGIN INIT INFO\n"
           "# Provides:          " + script.name + "\n"
           "# Required-Start:    $local_fs $remote_fs $syslog\n"
           "# Required-Stop:     $local_fs $remote_fs $syslog\n"
           "# Default-Start:     2 3 4 5\n"
           "# Default-Stop:      0 1 6\n"
           "# Short-Description: " + script.description + "\n"
           "### END INIT INFO\n"
           "\n"
           "DAEMON=" + shellQuoted(program) + "\n"
           "PIDFILE=" + shellQuoted(script.pidFile) + "\n" +
           environment +
           "\n"
           "case \"$1\" in\n"
           "start)\n"
           "    # The program detaches itself and writes the pid file.\n"
           "    start-stop-daemon --start --quiet --oknodo --pidfile \"$PIDFILE\" --exec \"$DAEMON\" --" + arguments + "\n"
           "    ;;\n"
           "stop)\n"
           "    start-stop-daemon --stop --quiet --oknodo --retry TERM/" + timeout + "/KILL/5 --pidfile \"$PIDFILE\" --exec \"$DAEMON\"\n"
           "    ;;\n"
           "restart|force-reload)\n"
           "    \"$0\" stop && \"$0\" start\n"
           "    ;;\n"
           "status)\n"
           "    start-stop-daemon --status --pidfile \"$PIDFILE\" --exec \"$DAEMON\"\n"
           "    case $? in\n"
           "    0) echo \"" + script.name + " is running\"; exit 0 ;;\n"
           "    *) echo \"" + script.name + " is not running\"; exit 3 ;;\n"
           "    esac\n"
           "    ;;\n"
           "*)\n"
           "    echo \"Usage: $0 {start|stop|restart|status}\" >&2\n"
           "    exit 3\n"
           "    ;;\n"
           "esac\n";
}

// An old link is removed first, since symlink fails on an existing name. After a failure the
// remaining links are still tried, and the first error is returned.
int addRunLevelLinks(const std::string& etcFolder, const std::string& name)
{
    int error = ErrorSuccess;
    forEachLink(etcFolder, name, [&](const std::string& path, char level) {
        const std::string folder = etcFolder + "/rc" + level + ".d";
        ::mkdir(folder.c_str(), 0755);
        ::unlink(path.c_str());
        // The target is relative to the rc folder, so it also resolves when etcFolder lies below
        // another root.
        if (::symlink(("../init.d/" + name).c_str(), path.c_str()) != 0 && error == ErrorSuccess)
            error = errorFromErrno(errno);
    });
    return error;
}

void removeRunLevelLinks(const std::string& etcFolder, const std::string& name)
{
    forEachLink(etcFolder, name, [](const std::string& path, char) { ::unlink(path.c_str()); });
}

// True only when all seven links exist; lstat looks at the link itself, so one whose script is
// gone still counts.
bool hasRunLevelLinks(const std::string& etcFolder, const std::string& name)
{
    bool all = true;
    forEachLink(etcFolder, name, [&](const std::string& path, char) {
        struct stat st;
        all = all && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    });
    return all;
}

}  // namespace platform
