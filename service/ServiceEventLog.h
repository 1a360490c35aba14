#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <mutex>

enum ServiceEventId : uint32_t {
    EventServiceStarted = 0x40000001,
    EventServiceInstalled = 0x40000002,
    EventServiceStopped = 0x40000003,
    EventServicePaused = 0x40000004,
    EventServiceContinued = 0x40000005,
    EventServiceShutdown = 0x40000009,
    EventOpenManagerFailed = 0xC0000006,
    EventOpenServiceFailed = 0xC0000007,
    EventDeleteServiceFailed = 0xC0000008,
    EventStartFailed = 0xC000000A,
    EventStopFailed = 0xC000000B,
    EventContinueFailed = 0xC000000C,
    EventPauseFailed = 0xC000000D,
    EventWaitFailed = 0xC000000E,
    EventQueryFailed = 0xC000000F,
};

enum class ServiceEventType { Error, Warning, Information };

// The service's entries in the system's event log: the journal when the
// installed service runs under systemd, syslog (daemon facility) otherwise.
// Every entry carries its event id (TARVIK_EVENT_ID=0x40000001) and the
// source; the EVENT_LOG_SOCKET setting points both at another socket.
class ServiceEventLog {
public:
    explicit ServiceEventLog(QString sourceName) : sourceName_(std::move(sourceName)) {}

    void setSourceName(const QString& name) { sourceName_ = name; }
    const QString& sourceName() const { return sourceName_; }

    // True when the entry was handed to the log.
    bool report(ServiceEventType type, uint32_t eventId, const QStringList& texts);

    // The entry's text: what the event says, with its insertion texts.
    static QString eventText(uint32_t eventId, const QStringList& texts);

private:
    QString sourceName_;
    std::mutex mutex_;
};
