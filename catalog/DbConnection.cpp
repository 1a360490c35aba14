#include "catalog/DbConnection.h"

#include <atomic>

namespace {

QString uniqueRegistration(const QString& path)
{
    static std::atomic<quint64> counter{0};
    return path + QStringLiteral("#") + QString::number(++counter);
}

}  // namespace

DbConnection::~DbConnection() { close(); }

bool DbConnection::open(const QString& path, const QString& connectOptions)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    close();
    const QString registration = uniqueRegistration(path);
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), registration);
        database.setDatabaseName(path);
        database.setConnectOptions(connectOptions);
        if (database.open()) {
            database_ = database;
            connectionName_ = path;
            registeredName_ = registration;
            return true;
        }
    }
    QSqlDatabase::removeDatabase(registration);
    return false;
}

void DbConnection::close()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (registeredName_.isEmpty())
        return;
    database_.close();
    database_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(registeredName_);
    registeredName_.clear();
    connectionName_.clear();
}

bool DbConnection::isOpen() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return database_.isOpen();
}

QString DbConnection::connectionName() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return connectionName_;
}
