#include "service/DentryReconciler.h"

#include "catalog/ICatalog.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/PathHelpers.h"

#include <QHash>

#include <cstring>

namespace {

// The birth time in an attribute text; 0 when unknown.
quint64 birthTimeOf(const QString& attrs)
{
    const QByteArray block = QByteArray::fromBase64(attrs.toLatin1());
    quint64 birth = 0;
    if (block.size() >= 12)
        std::memcpy(&birth, block.constData() + 4, sizeof birth);
    return birth;
}

QString scannedPath(const DentryRecord& entry, const QHash<qint64, const DentryRecord*>& scanned)
{
    QStringList parts{entry.name};
    const DentryRecord* at = &entry;
    for (int depth = 0; at->pfrn != 0 && depth < 4096; ++depth) {
        at = scanned.value(at->pfrn);
        if (!at)
            return QString();
        parts.prepend(at->name);
    }
    return parts.join(QLatin1Char('/'));
}

}  // namespace

DentryReconciler::DentryReconciler(ICatalog* catalog, const QString& volid) : catalog_(catalog), volid_(volid) {}

bool DentryReconciler::retireUnseen(const std::vector<DentryRecord>& scanned)
{
    const QString suffix = checkedVolid(volid_);
    const auto rows = selectRows(
        catalog_->catalogDb(),
        QStringLiteral("SELECT dentry_id, frn, name, pfrn, attrs FROM dentry_%1 WHERE deleted='n'").arg(suffix));
    if (!rows)
        return false;
    QHash<qint64, const DentryRecord*> seen;
    for (const DentryRecord& entry : scanned)
        seen.insert(entry.frn, &entry);
    for (const auto& row : *rows) {
        const qint64 id = row.value(0).toLongLong();
        const qint64 frn = row.value(1).toLongLong();
        const DentryRecord* entry = seen.value(frn);
        if (entry && !liveFrns_.contains(frn) &&
            !isNewFolderOnOldInode(*entry, row.value(2).toString(), row.value(3).toLongLong(),
                                   row.value(4).toString(), seen)) {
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

// Inode numbers are reused at once: a folder removed while nobody watched
// may have handed its number to a new one elsewhere. A changed place alone
// is a rename or move; a changed birth time as well makes it a new folder.
bool DentryReconciler::isNewFolderOnOldInode(const DentryRecord& entry, const QString& name, qint64 pfrn,
                                             const QString& attrs, const QHash<qint64, const DentryRecord*>& scanned)
{
    if (entry.name == name && entry.pfrn == pfrn)
        return false;
    const quint64 before = birthTimeOf(attrs);
    if (before == 0)
        return false;
    const QString path = scannedPath(entry, scanned);
    const quint64 now = path.isEmpty() ? 0 : birthTimeOf(attributeText(path));
    return now != 0 && now != before;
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
