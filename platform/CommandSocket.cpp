/*
 * Carries whole messages between local processes over Unix sequenced-packet sockets, for both the
 * serving and the calling side. A server binds a path in listen and hands out each client as a
 * connection that owns its descriptor; that connection reports the peer's credentials and takes
 * its messages. The wake descriptor lives as long as the server and can be polled beside a socket,
 * so another thread can end a wait. The device and inode noted by listen let close tell its own
 * socket file from a successor's. A client has to connect before it sends, and a probe is the same
 * connect with the connection dropped.
 */
#include "platform/CommandSocket.h"

#include "platform/PrivateFiles.h"
#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// The path must fit together with its terminating zero: where sun_path has 108 bytes, as on Linux,
// 107 characters pass and 108 are refused. An empty path is refused because it would not name a
// socket file.
bool socketAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void makeFolders(const std::string& folder)
{
    // Each slash after the first character ends one folder to make, parents first: "/run/a/b"
    // gives "/run", "/run/a" and, once no slash is left, the whole string. Results are ignored
    // because a folder that is still missing makes the later bind fail.
    for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        (void)makeFolderWithMode(part, 0755);
        if (slash == std::string::npos)
            break;
    }
}

// Gives the socket file this process bound (the same inode, never a link put
// in its place) its group and mode. A socket cannot be opened for fchmod, so
// the mode goes through the descriptor's /proc entry.
bool restrictBoundSocket(const std::string& path, const struct stat& bound, mode_t mode, std::optional<gid_t> group)
{
    const UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0)
        return false;
    if (!S_ISSOCK(st.st_mode) || st.st_dev != bound.st_dev || st.st_ino != bound.st_ino) {
        // listen builds its result from errno, so a mismatch that no system call reported has to
        // set one.
        errno = EPERM;
        return false;
    }
    if (group)
        (void)::fchownat(file.get(), "", static_cast<uid_t>(-1), *group, AT_EMPTY_PATH);
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(file.get());
    return ::chmod(byDescriptor.c_str(), mode) == 0;
}

UniqueFd commandSocket()
{
    return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
}

// Only a completed connect counts as an answer; the trial connection closes on return, so the live
// server sees a client that sends nothing.
bool someoneAnswers(const sockaddr_un& address)
{
    const UniqueFd socket = commandSocket();
    return socket.valid() && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Waits for fd to be readable or the wake descriptor to fire: 1 readable,
// 0 woken or timed out, -1 failed.
int waitReadable(int fd, int wakeFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // The wake is tested before the socket, so a woken wait returns 0 even when a message or
        // client is also waiting.
        if (n == 0 || (wakeFd >= 0 && (fds[1].revents & POLLIN)))
            return 0;
        // A hang-up or error on fd also ends up here as readable; the caller's next recv or accept
        // then finds out what happened.
        return 1;
    }
}

}  // namespace

std::optional<PeerCredentials> SocketConnection::peer() const
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, {}, false};
    std::vector<gid_t> groups(64);
    // The group list may not fit the first buffer, so the call is repeated with a larger one. If
    // it still fails, the peer is returned with groupsKnown false, which keeps "unknown" apart
    // from "no groups".
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peer.groups = std::move(groups);
            peer.groupsKnown = true;
            break;
        }
        if (errno != ERANGE)
            break;
        // On ERANGE the kernel has put the needed byte count in size. A peer with 100 groups
        // overflows the 64 entries, size becomes 400, and the next try has room for 101.
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return peer;
}

std::optional<size_t> SocketConnection::receive(QByteArray* bytes, size_t maxBytes, int timeoutMs, int wakeFd) const
{
    if (waitReadable(socket_.get(), wakeFd, timeoutMs) != 1)
        return std::nullopt;
    QByteArray buffer(static_cast<qsizetype>(maxBytes), '\0');
    ssize_t n;
    do {
        // MSG_TRUNC makes the call tell the whole message's length.
        n = ::recv(socket_.get(), buffer.data(), maxBytes, MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Zero means the peer closed. An empty message would look the same, which is why
    // CommandSocketClient::send does not transmit one.
    if (n <= 0)
        return std::nullopt;
    // With maxBytes 4096 and a 5000-byte message, the buffer keeps 4096 bytes and the result is
    // 5000. A result above maxBytes therefore tells the caller that the message was cut; its
    // remainder is discarded, not left for the next call.
    buffer.resize(static_cast<qsizetype>(std::min(static_cast<size_t>(n), maxBytes)));
    if (bytes)
        *bytes = buffer;
    return static_cast<size_t>(n);
}

std::optional<size_t> SocketConnection::receiveNow(QByteArray* bytes, size_t maxBytes, bool* closed) const
{
    *closed = false;
    QByteArray buffer(static_cast<qsizetype>(maxBytes), '\0');
    ssize_t n;
    do {
        n = ::recv(socket_.get(), buffer.data(), maxBytes, MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Any failure other than "nothing waiting" counts as the peer being gone, so a polling caller
    // can drop the connection.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        *closed = true;
        return std::nullopt;
    }
    if (n < 0)
        return std::nullopt;
    buffer.resize(static_cast<qsizetype>(std::min(static_cast<size_t>(n), maxBytes)));
    if (bytes)
        *bytes = buffer;
    return static_cast<size_t>(n);
}

// Non-blocking, so that wake cannot stall on a full counter.
CommandSocketServer::CommandSocketServer() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CommandSocketServer::~CommandSocketServer()
{
    close();
}

int CommandSocketServer::listen(const std::string& path, mode_t mode, std::optional<gid_t> group)
{
    close();
    sockaddr_un address;
    if (!socketAddress(path, address) || !wake_.valid())
        return ErrorInvalidParameter;
    const size_t slash = path.rfind('/');
    // A socket directly under "/" has no folder to make.
    if (slash != std::string::npos && slash > 0)
        makeFolders(path.substr(0, slash));

    struct stat existing {};
    // Only a socket is ever removed here. A regular file or a link of that name stays, and bind
    // then fails because the name is taken.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        if (someoneAnswers(address))
            return ErrorAlreadyExists;
        ::unlink(path.c_str());
    }
    UniqueFd socket = commandSocket();
    if (!socket.valid())
        return errorFromErrno(errno);
    // The socket file takes its mode from the socket: private until set up.
    (void)::fchmod(socket.get(), 0600);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errorFromErrno(errno);
    // Listen before the file gets its group and mode: a client that finds the
    // file is never refused, and until the mode is set only its owner connects.
    struct stat mine {};
    ::lstat(path.c_str(), &mine);
    if (::listen(socket.get(), 16) != 0 || !restrictBoundSocket(path, mine, mode, group)) {
        // Converted before the cleanup below, whose calls may change errno.
        const int error = errorFromErrno(errno);
        socket.reset();
        ::unlink(path.c_str());
        return error;
    }
    socket_ = std::move(socket);
    path_ = path;
    // Remembered for close, which removes the file only while the path still leads to this inode.
    device_ = mine.st_dev;
    inode_ = mine.st_ino;
    return ErrorSuccess;
}

std::optional<SocketConnection> CommandSocketServer::accept(int timeoutMs, int* error)
{
    if (error)
        *error = 0;
    if (!socket_.valid()) {
        if (error)
            *error = ErrorInvalidParameter;
        return std::nullopt;
    }
    // A timeout and a wake both return nothing with *error still 0; only a failed poll sets it.
    const int ready = waitReadable(socket_.get(), wake_.get(), timeoutMs);
    if (ready <= 0) {
        if (ready < 0 && error)
            *error = errorFromErrno(errno);
        return std::nullopt;
    }
    return acceptNow(error);
}

std::optional<SocketConnection> CommandSocketServer::acceptNow(int* error)
{
    if (error)
        *error = 0;
    UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
        // These codes mean that no client was obtained this time, not that the listening socket is
        // broken, so *error stays 0 and the caller can simply wait again.
        if (error && errno != EAGAIN && errno != ECONNABORTED && errno != EINTR)
            *error = errorFromErrno(errno);
        return std::nullopt;
    }
    return SocketConnection(std::move(client));
}

void CommandSocketServer::wake()
{
    if (wake_.valid()) {
        // The class does not read the counter back, so the descriptor stays readable after the
        // first wake, across close and a new listen too.
        const uint64_t one = 1;
        (void)::write(wake_.get(), &one, sizeof one);
    }
}

void CommandSocketServer::close()
{
    // Makes repeated calls harmless: listen and the destructor both call this whether or not a
    // socket is open.
    if (!socket_.valid())
        return;
    socket_.reset();
    struct stat current {};
    // Another server may have replaced the file since listen; unlinking by name alone would cut
    // that server off from its clients.
    if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_)
        ::unlink(path_.c_str());
    path_.clear();
}

int CommandSocketClient::connect(const std::string& path)
{
    // An earlier connection is dropped first, so after a failed connect the client is unconnected
    // rather than still tied to the old server.
    socket_.reset();
    sockaddr_un address;
    if (!socketAddress(path, address))
        return ErrorInvalidParameter;
    UniqueFd socket = commandSocket();
    if (!socket.valid())
        return errorFromErrno(errno);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errorFromErrno(errno);
    socket_ = std::move(socket);
    return ErrorSuccess;
}

int CommandSocketClient::send(const QByteArray& message)
{
    if (!socket_.valid())
        return ErrorInvalidParameter;
    // MSG_NOSIGNAL turns a vanished server into an EPIPE error instead of a SIGPIPE that could end
    // the process.
    if (!message.isEmpty() &&
        ::send(socket_.get(), message.constData(), static_cast<size_t>(message.size()), MSG_NOSIGNAL) < 0)
        return errorFromErrno(errno);
    return ErrorSuccess;
}

ListenerState probeListener(const std::string& path)
{
    sockaddr_un address;
    if (!socketAddress(path, address))
        return ListenerState::Unknown;
    UniqueFd socket = commandSocket();
    if (!socket.valid())
        return ListenerState::Unknown;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return ListenerState::Listening;
    // A socket file without a listener refuses the connection, and a missing file gives ENOENT.
    // Other errors, such as EACCES, say nothing about whether a server is there.
    return errno == ECONNREFUSED || errno == ENOENT ? ListenerState::Absent : ListenerState::Unknown;
}

int sendCommandMessage(const std::string& path, const QByteArray& message)
{
    CommandSocketClient client;
    const int error = client.connect(path);
    return error != ErrorSuccess ? error : client.send(message);
}

bool waitForAnyReadable(const std::vector<int>& fds, int timeoutMs, std::vector<short>* revents)
{
    std::vector<pollfd> polled;
    polled.reserve(fds.size());
    for (const int fd : fds)
        polled.push_back({fd, POLLIN, 0});
    int n;
    do {
        n = ::poll(polled.data(), polled.size(), timeoutMs);
    } while (n < 0 && errno == EINTR);
    // Sized and zeroed before the failure check, so revents matches fds in length even when false
    // is returned. A timeout returns true with all entries zero.
    revents->assign(fds.size(), 0);
    if (n < 0)
        return false;
    for (size_t i = 0; i < polled.size(); ++i)
        (*revents)[i] = polled[i].revents;
    return true;
}

}  // namespace platform
