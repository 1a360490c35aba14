/*
 * Turns a JournalEntry into one datagram and sends it, either as journal fields or as a syslog
 * line. Both senders build their text first and then share one socket helper; only a journal send
 * without a path leaves the socket to libsystemd. Nothing is kept between calls: the helper opens
 * and closes a socket for each datagram.
 */
#include "platform/EventJournal.h"

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace platform {

namespace {

std::vector<std::string> journalFields(const JournalEntry& entry)
{
    // LOG_DAEMON is already shifted for use in a syslog priority, while the journal wants the bare
    // facility: 24 >> 3 gives 3.
    std::vector<std::string> fields{"MESSAGE=" + entry.message, "PRIORITY=" + std::to_string(entry.priority),
                                    "SYSLOG_IDENTIFIER=" + entry.identifier,
                                    "SYSLOG_FACILITY=" + std::to_string(LOG_DAEMON >> 3)};
    for (const auto& [name, value] : entry.fields)
        fields.push_back(name + "=" + value);
    return fields;
}

int sendDatagram(const std::string& socketPath, const std::string& bytes)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused, as its closing zero byte, copied below, would no
    // longer fit.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
        return ErrorInvalidParameter;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Non-blocking: a full receiver queue comes back as an error instead of holding up the caller.
    const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid())
        return errorFromErrno(errno);
    if (::sendto(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) < 0)
        return errorFromErrno(errno);
    return ErrorSuccess;
}

}  // namespace

int sendToJournal(const JournalEntry& entry, const std::string& socketPath)
{
    const std::vector<std::string> fields = journalFields(entry);
    if (socketPath.empty()) {
        // The vectors only point into fields, which must stay unchanged until the call returns.
        std::vector<iovec> vectors;
        for (const std::string& field : fields)
            vectors.push_back({const_cast<char*>(field.data()), field.size()});
        const int result = sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
        return result < 0 ? errorFromErrno(-result) : ErrorSuccess;
    }
    // One field a line; our values have no line breaks of their own.
    std::string datagram;
    // A line break would end the field early, so each becomes a space in this copy.
    for (std::string field : fields) {
        for (char& c : field)
            c = c == '\n' ? ' ' : c;
        datagram += field + "\n";
    }
    return sendDatagram(socketPath, datagram);
}

int sendToSyslog(const JournalEntry& entry, const std::string& socketPath)
{
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    std::string text = entry.message;
    for (const auto& [name, value] : entry.fields)
        text += " " + name + "=" + value;
    // Facility and level share one number: 24 | 6 makes 30 for an information entry.
    const std::string datagram = "<" + std::to_string(LOG_DAEMON | entry.priority) + ">" + stamp + " " +
                                 entry.identifier + "[" + std::to_string(::getpid()) + "]: " + text;
    return sendDatagram(socketPath, datagram);
}

}  // namespace platform
