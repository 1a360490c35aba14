/*
 * Opens a SQLite file read-only under a connection name of its own and unregisters it on
 * destruction. The constructor looks at the path before opening it, so a missing file, an
 * unreadable one and a failed open end in different exceptions. name_ is set only after a
 * successful open; an empty name, as a move leaves it, tells the destructor that there is nothing
 * to close.
 */
#include "restore_browser/NseDatabase.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"

#include <QFile>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

NseConnection NseConnection::openCatalog() { return NseConnection(catalogDbPath()); }
NseConnection NseConnection::openOptions() { return NseConnection(optionsDbPath()); }

NseConnection::NseConnection(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // EACCES means that a folder on the way may not be searched, not that the file is missing, so
    // it is left to the next check.
    if (::stat(native.constData(), &st) != 0 && errno != EACCES) {
        ServiceLog::instance().write(QStringLiteral("TVK DB doesn't exist:") + path);
        throw MorluxException(QStringLiteral("DB doesn't exist"), -1);
    }
    // A database this user may not reach is there all the same.
    if (::faccessat(AT_FDCWD, native.constData(), R_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
        ServiceLog::instance().write(QStringLiteral("TVK DB cannot be read as this user:") + path);
        throw MorluxException(QStringLiteral("DB cannot be read as this user: ") + path, kUnreadableCode);
    }
    const QString name = QUuid::createUuid().toString(QUuid::WithBraces);
    bool opened = false;
    {
        // The handle lives in its own block because removeDatabase must not run while a
        // QSqlDatabase still refers to the connection.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1;QSQLITE_OPEN_READONLY"));
        opened = database.open();
    }
    if (!opened) {
        QSqlDatabase::removeDatabase(name);
        ServiceLog::instance().write(QStringLiteral("DB open failed."));
        throw MorluxException(QStringLiteral("Failed to open db"), -1);
    }
    name_ = name;
}

NseConnection::NseConnection(NseConnection&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }

NseConnection::~NseConnection()
{
    if (name_.isEmpty())
        return;
    {
        // The false keeps Qt from opening a closed connection just to have it closed.
        QSqlDatabase database = QSqlDatabase::database(name_, false);
        database.close();
    }
    QSqlDatabase::removeDatabase(name_);
}
