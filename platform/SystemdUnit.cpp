/*
 * Builds the text of a service unit from a ServiceUnit and runs systemctl to act on units. Text
 * values pass through an escaping helper on their way into the unit. The Systemctl commands share
 * run(), which puts the root option in front when offline() holds; daemonReload() then returns
 * before it gets there.
 */
#include "platform/SystemdUnit.h"

#include <systemd/sd-daemon.h>

namespace platform {

namespace {

// Double-quoted text for systemd's parser: C escapes for '\\', '"' and
// control characters; '%' and '$' doubled when the setting expands them.
std::string quoted(const std::string& text, bool doubleDollar)
{
    // With doubleDollar set, the text 5% "$A" comes out as "5%% \"$$A\""; without it the '$' stays
    // single.
    std::string result = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\': result += "\\\\"; break;
        case '"': result += "\\\""; break;
        case '\n': result += "\\n"; break;
        case '\t': result += "\\t"; break;
        case '%': result += "%%"; break;
        case '$': result += doubleDollar ? "$$" : "$"; break;
        default: result += c; break;
        }
    }
    return result + "\"";
}

// Only '%' is changed, as the description is written without quotes: 90% full becomes 90%% full.
std::string specifiersEscaped(const std::string& text)
{
    std::string result;
    for (const char c : text)
        result += c == '%' ? std::string("%%") : std::string(1, c);
    return result;
}

}  // namespace

std::string systemdQuoted(const std::string& word)
{
    return quoted(word, true);
}

std::string serviceUnitText(const ServiceUnit& unit)
{
    std::string execStart;
    // A quoted word has at least its two quotes, even for an empty argument, so execStart is empty
    // only before the first word and no separator gets lost.
    for (const std::string& word : unit.command)
        execStart += (execStart.empty() ? "" : " ") + systemdQuoted(word);
    std::string text = "[Unit]\n"
                       "Description=" + specifiersEscaped(unit.description) + "\n"
                       "After=local-fs.target remote-fs.target network.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=notify\n"
                       "ExecStart=" + execStart + "\n";
    // Environment= expands specifiers but no variables.
    for (const auto& [name, value] : unit.environment)
        text += "Environment=" + quoted(name + "=" + value, false) + "\n";
    text += "Restart=on-failure\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=" + std::to_string(unit.stopTimeoutSeconds) + "\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n";
    return text;
}

bool systemdIsServiceManager()
{
    // sd_booted() gives a negative number on an error, which counts as no.
    return sd_booted() > 0;
}

ProgramResult Systemctl::run(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> all;
    if (offline())
        all.push_back("--root=" + root_);
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram("systemctl", all);
}

ProgramResult Systemctl::daemonReload() const
{
    if (offline())
        return ProgramResult{0, {}};
    return run({"daemon-reload"});
}

ProgramResult Systemctl::enable(const std::string& unit) const { return run({"enable", unit}); }
ProgramResult Systemctl::disable(const std::string& unit) const { return run({"disable", unit}); }
// With --no-block systemctl returns once the job is queued, so success here does not mean the unit
// runs; activeState() tells how it went on.
ProgramResult Systemctl::start(const std::string& unit) const { return run({"start", "--no-block", unit}); }
ProgramResult Systemctl::stop(const std::string& unit) const { return run({"stop", "--no-block", unit}); }

std::string Systemctl::activeState(const std::string& unit) const
{
    // is-active ends with a nonzero code for a unit that is not active, so only the output is
    // looked at.
    std::string state = run({"is-active", unit}).output;
    while (!state.empty() && (state.back() == '\n' || state.back() == ' '))
        state.pop_back();
    return state;
}

}  // namespace platform
