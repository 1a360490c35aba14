/*
 * Plays the server side of HTTP on one thread, which polls the listening socket and the kept
 * connections and serves one request at a time. Test threads meet it in requests_, reply_ and the
 * marker fields, which the mutex guards, and in atomic counters. The thread starts only once the
 * socket listens, and the destructor joins it before closing the descriptors that it uses.
 */
#include "tests/support/LoopbackListener.h"

#include <QList>

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bounds how long an idle run() takes to notice stop_.
constexpr int kPollMs = 20;
// How long one request may take to arrive.
constexpr int kReadMs = 5000;
constexpr auto kMarkerWait = std::chrono::seconds(30);

// Port 0 lets the kernel choose a free port at bind, which getsockname then reports.
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Appends what one recv yields, at most 65536 bytes, so callers loop until they have enough. False
// on a timeout, an error or a peer that closed, with the buffer left as it was.
bool readMore(int fd, QByteArray& into, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    into.append(buffer, n);
    return true;
}

}  // namespace

QByteArray LoopbackListener::Request::header(const QByteArray& lowerName) const
{
    const auto it = headers.find(lowerName);
    return it == headers.end() ? QByteArray() : it->second;
}

LoopbackListener::LoopbackListener(Mode mode, const QByteArray& reply) : mode_(mode), reply_(reply)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // On a failure here port_ stays 0 and no thread runs.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener()
{
    // A request being read is given up between two reads, so the join may take as long as one
    // read's time limit.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : held_)
        ::close(fd);
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

QByteArray LoopbackListener::hostSetting() const { return "http://127.0.0.1:" + QByteArray::number(port_); }

std::vector<LoopbackListener::Request> LoopbackListener::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackListener::setReply(const QByteArray& reply)
{
    std::lock_guard lock(mutex_);
    reply_ = reply;
}

// Connects to the listener itself and waits until that connection, the marker, is accepted. With
// three client connections queued ahead of it, the count noted at that moment is 3.
int LoopbackListener::acceptedSoFar()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in own = loopback(0);
    socklen_t length = sizeof own;
    // Bound first: the listener knows the port before the connection can come.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::unique_lock lock(mutex_);
    markerPort_ = ntohs(own.sin_port);
    lock.unlock();
    const sockaddr_in peer = loopback(port_);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    lock.lock();
    // The condition also holds when the marker was taken before the wait began, so that
    // notification is not missed.
    const bool taken = connected && markerTaken_.wait_for(lock, kMarkerWait, [this] { return markerPort_ == 0; });
    // Cleared after a timeout too, or a later client that gets the same port would pass for the
    // marker.
    markerPort_ = 0;
    lock.unlock();
    ::close(fd);
    return taken ? acceptedBeforeMarker_ : -1;
}

bool LoopbackListener::isMarker(int fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    std::lock_guard lock(mutex_);
    if (markerPort_ == 0 || ntohs(peer.sin_port) != markerPort_)
        return false;
    markerPort_ = 0;
    // Runs before accept() raises accepted_, so the marker does not count itself.
    acceptedBeforeMarker_ = accepted_.load();
    markerTaken_.notify_all();
    return true;
}

void LoopbackListener::run()
{
    while (!stop_) {
        // Built anew each round because open_ changes; entry 0 is the listening socket, the kept
        // connections follow from 1.
        std::vector<pollfd> polled{{listenFd_, POLLIN, 0}};
        for (const auto& [fd, reused] : open_)
            polled.push_back({fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), kPollMs) <= 0)
            continue;
        for (size_t i = 1; i < polled.size(); ++i) {
            // A hang-up or an error counts as well: serve() then fails to read and the connection
            // is closed.
            if (!polled[i].revents)
                continue;
            const int fd = polled[i].fd;
            if (serve(fd, open_[fd])) {
                open_[fd] = true;
            } else {
                ::close(fd);
                open_.erase(fd);
            }
        }
        if (polled[0].revents & POLLIN)
            accept();
    }
    for (const auto& [fd, reused] : open_)
        ::close(fd);
}

void LoopbackListener::accept()
{
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (isMarker(fd)) {
        ::close(fd);
        return;
    }
    ++accepted_;
    switch (mode_) {
    case Mode::Stall:
        // Kept open until the destructor, so the client sees neither data nor a close.
        held_.push_back(fd);
        break;
    case Mode::KeepAlive:
        // Nothing is read yet; run() calls serve() when data comes, and false says that no request
        // was served before.
        open_[fd] = false;
        break;
    case Mode::Answer:
        serve(fd, false);
        ::close(fd);
        break;
    }
}

bool LoopbackListener::serve(int fd, bool reused)
{
    QByteArray data;
    // A connection that ends or goes quiet before the blank line leaves no entry in requests_.
    while (!data.contains("\r\n\r\n"))
        if (stop_ || !readMore(fd, data, kReadMs))
            return false;
    const qsizetype headerEnd = data.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = data.left(headerEnd).split('\n');
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    // Without a Content-Length this is 0, and the body is whatever arrived together with the
    // headers.
    const qsizetype length = request.header("content-length").toLongLong();
    request.body = data.mid(headerEnd + 4);
    while (request.body.size() < length && !stop_ && readMore(fd, request.body, kReadMs)) {
    }
    request.complete = request.body.size() >= length;
    request.reusedConnection = reused;
    if (reused) {
        // Takes one from the count unless it is 0; a failed exchange reloads drops and tries
        // again. After dropNextReused(2), two reused requests see 2 and 1 and go unanswered, and
        // the third sees 0 and is answered.
        int drops = dropReused_.load();
        while (drops > 0 && !dropReused_.compare_exchange_weak(drops, drops - 1)) {
        }
        request.answered = drops <= 0;
    }
    QByteArray reply;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // requests().
        requests_.push_back(request);
        reply = reply_;
    }
    if (!request.answered)
        return false;
    const qsizetype headEnd = reply.indexOf("\r\n\r\n");
    // Only the head is searched, so a body cannot match. The header goes in right after the status
    // line: "HTTP/1.1 200 OK", "Connection: close", then the rest.
    if (mode_ == Mode::Answer && !reply.left(headEnd).toLower().contains("\r\nconnection:"))
        reply.insert(reply.indexOf("\r\n"), "\r\nConnection: close");
    // MSG_NOSIGNAL turns a client that has gone into a failed send instead of a SIGPIPE that would
    // end the test program.
    return ::send(fd, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL) == reply.size();
}
