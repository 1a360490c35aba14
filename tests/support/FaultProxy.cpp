/*
 * Sits on loopback between an HTTP client and a server, answering chosen requests with a 500 for a
 * set time and relaying the rest. One thread accepts connections and gives each its own thread,
 * which reads a whole request, asks failsNow, then sends the error or relays over a new server
 * connection. The failure rule and the client list are shared under mutex_. The destructor ends
 * the threads before it closes the descriptors they use.
 */
#include "tests/support/FaultProxy.h"

#include <QList>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return instead of a SIGPIPE that could end the test program.
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Appends what arrives; false at the end of the stream or on an error.
bool receiveMore(int fd, QByteArray& into)
{
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    into.append(buffer, n);
    return true;
}

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The request's head with its Connection header replaced by "close", so the
// server ends its answer by closing.
QByteArray closingHead(const QByteArray& head)
{
    QByteArray out;
    for (const QByteArray& line : head.split('\n')) {
        // Trimming removes the "\r" that split leaves; an empty line kept here would end the head
        // before the new Connection line.
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.toLower().startsWith("connection:"))
            continue;
        out += trimmed + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

}  // namespace

FaultProxy::FaultProxy(int serverPort) : serverPort_(serverPort)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is left 0, so the system picks a free one and getsockname reads it back. On failure
    // no acceptor starts, which the destructor allows for.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy()
{
    // stop_ must be set before the shutdown wakes accept4, or the acceptor would take the error
    // for a passing one and go on.
    stop_ = true;
    if (listenFd_ >= 0)
        ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : clients_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor has ended, so servers_ no longer grows. The joins happen without mutex_, which
    // failsNow needs to finish, and descriptors are closed afterwards so no number is reused under
    // a running thread.
    for (std::thread& server : servers_)
        server.join();
    for (int fd : clients_)
        ::close(fd);
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

QByteArray FaultProxy::hostSetting() const { return "http://127.0.0.1:" + QByteArray::number(port_); }

void FaultProxy::fail(const QByteArray& method, const QByteArray& pathEnd, std::chrono::milliseconds length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    method_ = method;
    pathEnd_ = pathEnd;
    length_ = length;
    // The time starts at the first matching request, not at this call. An empty pathEnd turns
    // failures off.
    firstFailure_.reset();
}

bool FaultProxy::failsNow(const QByteArray& method, const QByteArray& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (method != method_ || pathEnd_.isEmpty() || !path.endsWith(pathEnd_))
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (!firstFailure_)
        firstFailure_ = now;
    // With a length of 500 ms, matches at 0 and 499 ms fail and one at 500 ms passes and is
    // counted. A length of 0 fails nothing.
    if (now - *firstFailure_ < length_)
        return true;
    ++passedOn_;
    return false;
}

void FaultProxy::acceptLoop()
{
    while (!stop_) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stop_)
                return;
            continue;
        }
        // Held over both additions, so the destructor finds the descriptor of every thread it has
        // to wake.
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(client);
        servers_.emplace_back([this, client] { serve(client); });
    }
}

void FaultProxy::serve(int client)
{
    QByteArray buffer;
    while (!stop_) {
        qsizetype headEnd;
        while ((headEnd = buffer.indexOf("\r\n\r\n")) < 0)
            if (!receiveMore(client, buffer))
                return;
        // Keeps the last header's line end but not the blank line, which closingHead adds again.
        const QByteArray head = buffer.left(headEnd + 2);
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        qsizetype length = 0;
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        // With headEnd 100 and a body of 20 bytes, 124 bytes are needed. Bytes beyond that stay in
        // the buffer for the next request.
        while (buffer.size() < headEnd + 4 + length)
            if (!receiveMore(client, buffer))
                return;
        const QByteArray body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        const QByteArray method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        // The query is cut off so that pathEnd is matched against the path alone: "/a/b?x=1"
        // becomes "/a/b".
        const QByteArray path = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
        if (failsNow(method, path)) {
            ++failed_;
            const QByteArray error = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
                                     "<Message>We encountered an internal error. Please try again.</Message></Error>";
            if (!sendAll(client, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/xml\r\n"
                                 "Content-Length: " +
                                     QByteArray::number(error.size()) + "\r\n\r\n" + error))
                return;
            // The connection stays open: Content-Length marks the end of the error, and the failed
            // request's body has already been taken out of the buffer.
            continue;
        }
        const int server = connectTo(serverPort_);
        if (server < 0) {
            // As a server that went away: the connection ends unanswered.
            ::shutdown(client, SHUT_RDWR);
            return;
        }
        QByteArray answer;
        // The answer is gathered until the server closes, so its length needs no parsing;
        // closingHead makes that close happen.
        if (sendAll(server, closingHead(head) + body))
            while (receiveMore(server, answer)) {
            }
        ::close(server);
        // Only shut down afterwards, not closed, because the descriptor remains in clients_ for
        // the destructor to close.
        sendAll(client, answer);
        // The answer said the connection closes.
        ::shutdown(client, SHUT_RDWR);
        return;
    }
}
