#pragma once

#include "platform/UniqueFd.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// A local command socket: AF_UNIX, SOCK_SEQPACKET (one message per send),
// with the sending process's credentials known to the receiver.
namespace platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups at connect time (may be unknown: empty)
    bool groupsKnown = false;
};

class SocketConnection {
public:
    explicit SocketConnection(UniqueFd socket) : socket_(std::move(socket)) {}

    std::optional<PeerCredentials> peer() const;
    // Waits up to timeoutMs (or until wakeFd is readable) for one message and
    // returns its full length; *bytes holds at most maxBytes of it. Nothing
    // when the peer closed, the time ran out, or the wait was woken.
    std::optional<size_t> receive(QByteArray* bytes, size_t maxBytes, int timeoutMs, int wakeFd) const;
    // Takes one waiting message without waiting: its full length, or nothing
    // when none is waiting; *closed is set when the peer has gone.
    std::optional<size_t> receiveNow(QByteArray* bytes, size_t maxBytes, bool* closed) const;
    int fd() const { return socket_.get(); }

private:
    UniqueFd socket_;
};

class CommandSocketServer {
public:
    CommandSocketServer();
    ~CommandSocketServer();
    CommandSocketServer(const CommandSocketServer&) = delete;
    CommandSocketServer& operator=(const CommandSocketServer&) = delete;

    // Makes the parent folder (0755), removes a stale socket left by a server
    // that is gone, binds and listens. The socket gets the mode and, when
    // given, the group. Returns 0 or the system's error number; a socket that
    // another live server answers on is error 183.
    int listen(const std::string& path, mode_t mode, std::optional<gid_t> group);
    // Waits up to timeoutMs for a client. Nothing when woken, timed out or
    // failed (*error is then non-zero).
    std::optional<SocketConnection> accept(int timeoutMs, int* error);
    // Takes a waiting client without waiting (after a poll said there is one).
    std::optional<SocketConnection> acceptNow(int* error);
    int fd() const { return socket_.get(); }
    // Ends a wait in accept or receive, from any thread; later waits end at once.
    void wake();
    int wakeFd() const { return wake_.get(); }
    // Closes the socket and removes its file (when it is still this server's).
    void close();

private:
    UniqueFd socket_;
    UniqueFd wake_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// A client's connection, kept open for as long as the object lives (the
// server may tie a state to it: a pause that ends when it closes).
class CommandSocketClient {
public:
    // Returns 0 or the error number.
    int connect(const std::string& path);
    int send(const QByteArray& message);
    void close() { socket_.reset(); }
    bool connected() const { return socket_.valid(); }

private:
    UniqueFd socket_;
};

// Whether a server listens on the socket: Absent when there is no socket or
// nobody accepts on it (connection refused), Unknown when it cannot be told
// (no right to connect, for example). Connects and closes at once.
enum class ListenerState { Listening, Absent, Unknown };
ListenerState probeListener(const std::string& path);

// Connects, sends one message and closes. Returns 0 or the error number.
int sendCommandMessage(const std::string& path, const QByteArray& message);

// Waits up to timeoutMs for any of the descriptors to become readable (or
// hung up); revents[i] tells what happened to fds[i]. False when poll failed.
bool waitForAnyReadable(const std::vector<int>& fds, int timeoutMs, std::vector<short>* revents);

}  // namespace platform
