#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <memory>
#include <mutex>
#include <unordered_map>

// One SQLite connection of the service and the only way to reach it. SQLite
// transactions belong to the connection, so every statement runs under the
// connection's lock, and a transaction holds that lock from BEGIN to its end:
// no thread's statement can land in another thread's transaction.
//
// Statements are prepared once per connection and kept, by their text, while
// it is open (at most kPreparedLimit of them; the set starts afresh when full),
// so statements that run per file are not parsed again.
//
// Lock order, when more than one is held: the catalog mutex, then the catalog
// connection, then the pending connection (the options connection is taken
// alone, or last).
class DbConnection {
public:
    // The service's busy time-out, in the driver's option syntax.
    static constexpr const char* kServiceBusyTimeout = "QSQLITE_BUSY_TIMEOUT=10";
    static constexpr size_t kPreparedLimit = 256;

    DbConnection() = default;
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    // Registers a QSQLITE connection named by the path and opens the file.
    // False when it does not open (nothing stays registered then).
    bool open(const QString& path, const QString& connectOptions = kServiceBusyTimeout);
    // Drops the handle and removes the registered connection.
    void close();

    bool isOpen() const;
    // The database path. The driver registration carries a per-object suffix
    // so that two objects on one file never replace each other's handle.
    QString connectionName() const;

    // Holds the connection for as long as it lives; the same thread may take
    // it again inside (a statement inside its own transaction).
    class Lock {
    public:
        explicit Lock(DbConnection& connection) : lock_(connection.mutex_), connection_(connection) {}
        QSqlDatabase& database() { return connection_.database_; }
        // The statement prepared on this connection, ready to bind and run;
        // null when it does not prepare.
        QSqlQuery* prepared(const QString& statement) { return connection_.prepared(statement); }
        void unlock() { lock_.unlock(); }

    private:
        std::unique_lock<std::recursive_mutex> lock_;
        DbConnection& connection_;
    };

private:
    QSqlQuery* prepared(const QString& statement);

    mutable std::recursive_mutex mutex_;
    QSqlDatabase database_;
    std::unordered_map<QString, std::unique_ptr<QSqlQuery>> prepared_;
    QString connectionName_;
    QString registeredName_;
};
