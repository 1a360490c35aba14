#pragma once

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// A tiny HTTP peer on 127.0.0.1 (a port from the kernel) for tests of a
// client: it captures every request (request line, headers, body by its
// Content-Length) and answers each with one fixed reply, closing the
// connection after it (and saying so); or, keeping connections, answers every
// request that comes on them; or, stalling, accepts connections and never
// reads or answers. It ends with the object.
class LoopbackListener {
public:
    enum class Mode { Answer, KeepAlive, Stall };

    struct Request {
        QByteArray method;
        QByteArray target;                        // path and query as sent
        std::map<QByteArray, QByteArray> headers;  // names in lower case
        QByteArray body;
        bool complete = false;  // the whole announced body arrived
        bool reusedConnection = false;  // an earlier request came on its connection
        bool answered = true;

        QByteArray header(const QByteArray& lowerName) const;
        QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
    };

    explicit LoopbackListener(Mode mode = Mode::Answer,
                              const QByteArray& reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    QByteArray hostSetting() const;
    std::vector<Request> requests() const;
    // The connections accepted once every connection made before the call
    // has been: a client's connection may wait in the queue while the
    // listener still serves an earlier one. The kernel hands connections out
    // in order, so the listener's taking one of this call's own shows it.
    // -1 when that took longer than 30 seconds.
    int acceptedSoFar();
    void setReply(const QByteArray& reply);
    // Keeping connections: the next n requests that come on a connection
    // that has served one already are read whole, then their connection is
    // closed without an answer, as a server does that closes an idle
    // connection while the client starts to use it again.
    void dropNextReused(int n) { dropReused_ = n; }

private:
    void run();
    // False when the connection is to be closed.
    bool serve(int fd, bool reused);
    void accept();
    bool isMarker(int fd);

    Mode mode_;
    QByteArray reply_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> dropReused_{0};
    std::map<int, bool> open_;  // kept connections, whether one served a request
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<int> held_;
    std::condition_variable markerTaken_;
    int markerPort_ = 0;  // of acceptedSoFar's own connection, until taken
    int acceptedBeforeMarker_ = 0;
    std::thread thread_;
};
