#include "catalog/DBCatalog.h"
#include "foundation/ServiceLog.h"

// The version limit, the retention purge and the removal of excluded types
// are not part of this build of the catalog: they say so, once per start, and
// change nothing.

void DBCatalog::applyVersionLimit(IStore* /*store*/)
{
    ServiceLog::instance().writeOnce(QStringLiteral("DBCatalog::applyVersionLimit is not available"));
}

void DBCatalog::applyRetentionDays(IStore* /*store*/)
{
    ServiceLog::instance().writeOnce(QStringLiteral("DBCatalog::applyRetentionDays is not available"));
}

void DBCatalog::removeExcludedFiles(const QString& /*volid*/)
{
    ServiceLog::instance().writeOnce(QStringLiteral("DBCatalog::removeExcludedFiles is not available"));
}
