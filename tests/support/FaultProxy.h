#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// An HTTP proxy on 127.0.0.1 (a port from the kernel) in front of a server on
// loopback, for tests of a client's retries: each request goes to the server
// on a connection of its own and the answer comes back whole, with the
// client's connection closed after it; except that, once armed, it answers
// the requests of one method and path itself with "500 Internal Server
// Error" for a while, counted from the first such request. It ends with the
// object.
class FaultProxy {
public:
    explicit FaultProxy(int serverPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    QByteArray hostSetting() const;
    // Requests of the method whose path (without the query) ends with
    // pathEnd are answered 500 for `length` from the first of them on.
    void fail(const QByteArray& method, const QByteArray& pathEnd, std::chrono::milliseconds length);
    // The 500 answers given, and the requests of the armed method and path
    // passed on to the server.
    int failedAnswers() const { return failed_.load(); }
    int passedOn() const { return passedOn_.load(); }

private:
    void acceptLoop();
    void serve(int client);
    // True when this request is to be answered 500 now.
    bool failsNow(const QByteArray& method, const QByteArray& path);

    int serverPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> failed_{0};
    std::atomic<int> passedOn_{0};
    mutable std::mutex mutex_;
    QByteArray method_;
    QByteArray pathEnd_;
    std::chrono::milliseconds length_{0};
    std::optional<std::chrono::steady_clock::time_point> firstFailure_;
    std::vector<int> clients_;
    std::vector<std::thread> servers_;
    std::thread acceptor_;
};
