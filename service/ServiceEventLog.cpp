/*
 * Turns a service event into a log entry and hands it to the systemd journal or to syslog. The
 * entry gets its priority from the event type and its sentence from the event id. The saved
 * registration decides which log is used; without one, it is the manager that an install would
 * choose now. A mutex keeps one object's sends apart.
 */
#include "service/ServiceEventLog.h"

#include "platform/EventJournal.h"
#include "service/ServiceRegistration.h"

namespace {

// Syslog severity numbers, which the journal shares: 3 is error, 4 warning, 6 informational.
int priorityOf(ServiceEventType type)
{
    switch (type) {
    case ServiceEventType::Error: return 3;
    case ServiceEventType::Warning: return 4;
    case ServiceEventType::Information: break;
    }
    return 6;
}

QString eventIdText(uint32_t eventId)
{
    // 0xC000000A is first formatted as 0xc000000a, then raised to 0XC000000A, and the last step
    // restores the small x.
    return QStringLiteral("0x%1").arg(eventId, 8, 16, QLatin1Char('0')).toUpper().replace("0X", "0x");
}

}  // namespace

QString ServiceEventLog::eventText(uint32_t eventId, const QStringList& texts)
{
    // value(0) gives an empty string for an empty list, where indexing would be out of range.
    const QString first = texts.value(0);
    switch (eventId) {
    case EventServiceStarted: return first + " started.";
    case EventServiceInstalled: return first + " installed.";
    case EventServiceStopped: return first + " stopped.";
    case EventServicePaused: return first + " paused.";
    case EventServiceContinued: return first + " continued.";
    case EventServiceShutdown: return first + " received the shutdown notification.";
    default: return texts.join(QStringLiteral(", "));
    }
}

bool ServiceEventLog::report(ServiceEventType type, uint32_t eventId, const QStringList& texts)
{
    platform::JournalEntry entry;
    entry.priority = priorityOf(type);
    entry.identifier = "MorluxSvc";
    entry.message = eventText(eventId, texts).toStdString();
    entry.fields = {{"TARVIK_EVENT_ID", eventIdText(eventId).toStdString()},
                    {"TARVIK_EVENT_SOURCE", sourceName_.toStdString()}};
    const QString socket = eventLogSocket();
    const auto registration = readServiceRegistration();
    const bool journal = registration ? registration->manager == ServiceManagerKind::Systemd
                                      : chooseServiceManager() == ServiceManagerKind::Systemd;
    std::lock_guard<std::mutex> lock(mutex_);
    if (journal)
        return platform::sendToJournal(entry, socket.toStdString()) == 0;
    return platform::sendToSyslog(entry, socket.isEmpty() ? std::string("/dev/log") : socket.toStdString()) == 0;
}
