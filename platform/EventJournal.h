#pragma once

#include <string>
#include <utility>
#include <vector>

// The system's event log: the systemd journal, or syslog where no journal
// runs. Entries are datagrams; sending never blocks and never fails its
// caller beyond the returned error number.
namespace platform {

struct JournalEntry {
    int priority = 6;  // syslog levels: 3 error, 4 warning, 6 information
    std::string identifier;
    std::string message;
    // Extra fields (journal) with upper-case names; syslog shows them in the text.
    std::vector<std::pair<std::string, std::string>> fields;
};

// The journal's native protocol: through libsystemd to the journal's own
// socket, or to socketPath when one is given. Returns 0 or the error number.
int sendToJournal(const JournalEntry& entry, const std::string& socketPath = {});

// A syslog datagram with the daemon facility to socketPath (normally
// "/dev/log"). Returns 0 or the error number.
int sendToSyslog(const JournalEntry& entry, const std::string& socketPath);

}  // namespace platform
