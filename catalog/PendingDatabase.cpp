#include "catalog/PendingDatabase.h"

#include "catalog/SqlExec.h"
#include "foundation/AccessGrant.h"
#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"

bool openPendingDbAt(DbConnection& connection, const QString& path)
{
    if (!connection.open(path))
        return false;
    restrictToAdministrators(path);
    return execSql(connection, QString::fromLatin1(kPendingTableSql));
}

bool openPendingDb(DbConnection& connection)
{
    try {
        return openPendingDbAt(connection, pendingDbPath());
    } catch (const MorluxException&) {
        ServiceLog::instance().write(QStringLiteral("Pending DB open exception"));
        return false;
    }
}
