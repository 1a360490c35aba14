/*
 * Keeps a SQLite handle, its driver registration and its prepared statements together, so that
 * they end as one. Opening closes the former connection first, so a failed reopen leaves none.
 * Statements are handed out through Lock, whose mutex guards the cache.
 */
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
        // The block ends this local handle before removeDatabase below, which needs the connection
        // out of use.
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
    // Queries and handle copies must go before the registration they depend on.
    prepared_.clear();
    database_.close();
    database_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(registeredName_);
    registeredName_.clear();
    connectionName_.clear();
}

QSqlQuery* DbConnection::prepared(const QString& statement)
{
    const auto found = prepared_.find(statement);
    if (found != prepared_.end())
        return found->second.get();
    // Clearing destroys the queries: asking for a 257th distinct statement invalidates the
    // pointers handed out before.
    if (prepared_.size() >= kPreparedLimit)
        prepared_.clear();
    auto query = std::make_unique<QSqlQuery>(database_);
    query->setForwardOnly(true);
    // A statement that fails is not kept, so the next call tries it again.
    if (!query->prepare(statement))
        return nullptr;
    return prepared_.emplace(statement, std::move(query)).first->second.get();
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
