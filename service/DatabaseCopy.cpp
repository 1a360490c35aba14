/*
 * Copies an open SQLite database table by table into a new file. copyDatabase first has
 * createEmptyDatabase build the same schema in the new file through a connection of its own, then
 * attaches that file to the source connection as tmp and lets copyTables fill it. These helpers
 * report failure by throwing MorluxException, which copyDatabase turns into a log line and false.
 */
#include "service/BackupEngine.h"

#include "catalog/DbConnection.h"
#include "catalog/SqlExec.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

namespace {

void log(const QString& message) { ServiceLog::instance().write(message); }

// The copy is made readable by its owner alone before anything is in it.
bool createPrivateFile(const QString& path)
{
    const int fd = ::open(nativePath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A table name of the database's own schema as a quoted identifier.
QString quotedName(QString name) { return QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"'); }

}  // namespace

bool BackupEngine::copyDatabase(DbConnection& source, const QString& copyPath)
{
    try {
        // createPrivateFile opens with O_EXCL and fails on an existing file, so the copy of an
        // earlier run has to go first.
        QFile::remove(copyPath);
        createEmptyDatabase(source, copyPath);
        // No statement of another thread may run on the connection while the
        // copy is attached to it.
        DbConnection::Lock lock(source);
        if (!execSql(source, QStringLiteral("ATTACH DATABASE ? AS tmp"), {copyPath})) {
            log(QStringLiteral("Cannot attach tmp database"));
            return false;
        }
        bool copied = true;
        // Caught here and not by the outer handler, so that tmp is detached after a failed copy
        // too; left attached, its name would make the next ATTACH on this connection fail.
        try {
            copyTables(source);
        } catch (const MorluxException& e) {
            log(e.message());
            copied = false;
        }
        if (!execSql(source, QStringLiteral("detach database tmp"))) {
            log(QStringLiteral("Cannot dettach tmp database"));
            return false;
        }
        return copied;
    } catch (const MorluxException& e) {
        log(e.message());
        return false;
    } catch (...) {
        return false;
    }
}

void BackupEngine::createEmptyDatabase(DbConnection& source, const QString& copyPath)
{
    // In rowid order a table comes before the indexes that need it. Rows without sql are SQLite's
    // automatic indexes, which come with their table, and names starting with sqlite_ are
    // reserved, so no statement may create them. The underscore is escaped because LIKE takes a
    // bare one as any character.
    const auto schema = selectRows(source, QStringLiteral("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND "
                                                          "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid"));
    if (!schema)
        throw MorluxException("Cannot read the schema of " + source.connectionName(), -1);
    if (!createPrivateFile(copyPath)) {
        log(QStringLiteral("Cannot create new DB file"));
        throw MorluxException("Cannot create new DB", -1);
    }
    DbConnection copy;
    if (!copy.open(copyPath)) {
        log(QStringLiteral("Cannot create new DB file"));
        throw MorluxException("Cannot create new DB", -1);
    }
    // Each statement as the source keeps it: names, literals and defaults
    // stay exactly as they are. Indexes come in the same loop.
    for (const QVariantList& row : *schema) {
        const QString statement = row.value(0).toString().trimmed();
        if (statement.isEmpty())
            continue;
        if (!execOnce(copy, statement))
            throw MorluxException("Cannot create new table:" + copyPath, -1);
    }
}

void BackupEngine::copyTables(DbConnection& source)
{
    const auto tables = selectRows(source, QStringLiteral("SELECT name FROM main.sqlite_master WHERE type='table' AND "
                                                          "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
    if (!tables)
        throw MorluxException("Cannot copy table", -1);
    for (const QVariantList& row : *tables) {
        const QString name = row.value(0).toString();
        if (name.isEmpty())
            continue;
        const QString table = quotedName(name);
        // The first two forms match columns by name, and a column not listed takes its default in
        // the copy. The last form matches by position, which holds because the copy's tables were
        // made from the source's own statements.
        QString statement;
        if (name.startsWith(QLatin1String("dentry_")))
            statement = QStringLiteral("INSERT INTO tmp.%1 (dentry_id,name,frn,pfrn,attrs,deleted,pid) SELECT "
                                       "dentry_id,name,frn,pfrn,attrs,deleted,pid FROM main.%1");
        else if (name == QLatin1String("image"))
            statement = QStringLiteral("INSERT INTO tmp.%1 (img_id,md5,rcnt,img_size,compressed_size) SELECT "
                                       "img_id,md5,rcnt,img_size,compressed_size FROM main.%1");
        else
            statement = QStringLiteral("INSERT INTO tmp.%1 SELECT * FROM main.%1");
        if (!execSql(source, statement.arg(table)))
            throw MorluxException("Cannot copy table", -1);
    }
}
