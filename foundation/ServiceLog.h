#pragma once

#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class QFile;

// The process-wide text log of a program, kept in the data folder's "logs"
// folder. Logging never fails its caller: while the log cannot be opened a
// message goes to the standard error stream instead, and the next call tries
// again.
class ServiceLog {
public:
    // Largest log file kept when a process opens it; a larger one starts anew.
    static constexpr qint64 kMaxKeptSize = 1038336;

    // The first call creates the process's log with this name (empty: named
    // after the module); later names are ignored. Every call tries to open it.
    static ServiceLog& instance(const QString& name = QString());

    explicit ServiceLog(const QString& name);
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    bool open();
    void write(const QString& message);
    // Writes the message the first time this process asks, never again: for
    // what stays true until the next start.
    void writeOnce(const QString& message);
    QString fileName() const;
    // The full path of the open log (it stays where the first open put it);
    // empty while it is not open.
    QString openPath();
    bool isOpen() const { return opened_.load(); }

private:
    std::atomic<bool> opened_{false};
    std::mutex mutex_;
    std::unique_ptr<QFile> file_;
    QString path_;
    QString name_;
    QSet<QString> written_;
};

// The folder of the log files, made when missing; empty when it cannot be had.
QString logFolder();

// Opens a log file of this system for appending (or truncated), making it
// when missing: 0640 with the administrators group from the moment it
// exists (0600 where this user cannot give it that group), never through a
// link.
bool openAdministratorsLog(QFile& file, const QString& path, bool truncate = false);

// Logs the message followed at once by the calling thread's last error number.
void logLastError(const QString& message);
