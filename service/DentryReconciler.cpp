#include "service/DentryReconciler.h"

#include "catalog/ICatalog.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"

DentryReconciler::DentryReconciler(ICatalog* catalog, const QString& volid) : catalog_(catalog), volid_(volid) {}

bool DentryReconciler::retireUnseen(const std::vector<DentryRecord>& scanned)
{
    const QString suffix = checkedVolid(volid_);
    const auto rows = selectRows(catalog_->catalogDb(),
                                 QStringLiteral("SELECT dentry_id, frn FROM dentry_%1 WHERE deleted='n'").arg(suffix));
    if (!rows)
        return false;
    QSet<qint64> seen;
    for (const DentryRecord& entry : scanned)
        seen.insert(entry.frn);
    for (const auto& row : *rows) {
        const qint64 id = row.value(0).toLongLong();
        const qint64 frn = row.value(1).toLongLong();
        if (seen.contains(frn) && !liveFrns_.contains(frn)) {
            liveFrns_.insert(frn);
            continue;
        }
        // Gone, or a second live row of one frn: frn and pfrn both minus the
        // id keep the (pfrn, name, deleted) rule from ever meeting.
        if (!execSql(catalog_->catalogDb(),
                     QStringLiteral("UPDATE dentry_%1 SET deleted='y', frn=-dentry_id, pfrn=-dentry_id WHERE dentry_id=%2")
                         .arg(suffix)
                         .arg(id)))
            return false;
    }
    return true;
}

bool DentryReconciler::updateLive(const DentryRecord& entry, bool* ok)
{
    *ok = true;
    if (!liveFrns_.contains(entry.frn))
        return false;
    const QString suffix = checkedVolid(volid_);
    QString statement = QStringLiteral("UPDATE dentry_%1 SET name=?, pfrn=%2, pid=-1%3 WHERE frn=%4 AND deleted='n'")
                            .arg(suffix)
                            .arg(entry.pfrn)
                            .arg(entry.attrs.isEmpty() ? QString() : QStringLiteral(", attrs=?"))
                            .arg(entry.frn);
    QVariantList bound{entry.name};
    if (!entry.attrs.isEmpty())
        bound << entry.attrs;
    *ok = execSql(catalog_->catalogDb(), statement, bound);
    return true;
}
