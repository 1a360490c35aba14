#pragma once

#include <QSqlDatabase>
#include <QString>

// One connection of the browser to the catalog or options database, for one
// operation: a fresh registration named by a new UUID, a 1 ms busy time-out,
// closed and unregistered when the object goes. The browser only reads.
class NseConnection {
public:
    // The code of the exception for a database that is there but that this
    // user may not read.
    static constexpr int kUnreadableCode = 13;
    // Throw MorluxException "DB doesn't exist", "DB cannot be read as this
    // user: <path>" (kUnreadableCode) or "Failed to open db".
    static NseConnection openCatalog();
    static NseConnection openOptions();

    NseConnection(NseConnection&& other) noexcept;
    NseConnection& operator=(NseConnection&&) = delete;
    NseConnection(const NseConnection&) = delete;
    ~NseConnection();

    QSqlDatabase database() const { return QSqlDatabase::database(name_, false); }
    QString name() const { return name_; }

private:
    explicit NseConnection(const QString& path);
    QString name_;
};
