/*
 * Reads and changes rows of dir_includes, found by volume id and path. select, unselect and
 * removeNested first ask state and write only where the answer calls for it, while removeDuplicate
 * deletes straight away. A failed query gives Unknown, which those three report as false instead
 * of taking the row for absent.
 */
#include "options/FolderRows.h"

#include "catalog/SqlExec.h"
#include "foundation/PathHelpers.h"

namespace folderrows {

RowState state(DbConnection& db, const QString& volid, const QString& path)
{
    const auto rows =
        selectRows(db, QStringLiteral("SELECT selected FROM dir_includes WHERE volid=? AND path=?"), {volid, path});
    if (!rows)
        return RowState::Unknown;
    if (rows->empty())
        return RowState::Absent;
    return rows->front().value(0).toString() == QLatin1String("y") ? RowState::Selected : RowState::Unselected;
}

bool select(DbConnection& db, const QString& volid, const QString& path, const QString& folder)
{
    const RowState current = state(db, volid, path);
    if (current == RowState::Selected)
        return true;
    if (current == RowState::Unknown)
        return false;
    // Read for both writes although only the insert stores it, so a folder that cannot be opened
    // is not selected again either.
    uint64_t frn = 0;
    if (!fileIdOf(folder, frn))
        return false;
    // Resetting full_scan_done also makes removeNested keep the row until it is "y" again.
    if (current == RowState::Unselected)
        return execOnce(db, QStringLiteral("UPDATE dir_includes SET selected='y',full_scan_done='n' WHERE volid=? AND path=?"),
                        {volid, path});
    return execOnce(db, QStringLiteral("INSERT INTO dir_includes (volid, path, frn) VALUES (?, ?, ?)"),
                    {volid, path, static_cast<qint64>(frn)});
}

bool unselect(DbConnection& db, const QString& volid, const QString& path)
{
    const RowState current = state(db, volid, path);
    if (current == RowState::Unknown)
        return false;
    // An absent row counts as done; unticked suggestions pass through here without a write.
    if (current != RowState::Selected)
        return true;
    return execOnce(db, QStringLiteral("UPDATE dir_includes SET selected='n' WHERE volid=? AND path=?"), {volid, path});
}

bool removeNested(DbConnection& db, const QString& volid, const QString& path)
{
    const RowState current = state(db, volid, path);
    if (current == RowState::Unknown)
        return false;
    if (current == RowState::Absent)
        return true;
    // While full_scan_done is not "y" this matches no row, which SQL does not treat as an error.
    return execOnce(db, QStringLiteral("DELETE FROM dir_includes WHERE volid=? AND path=? AND full_scan_done='y'"),
                    {volid, path});
}

bool removeDuplicate(DbConnection& db, const QString& volid, const QString& path)
{
    return execOnce(db, QStringLiteral("DELETE FROM dir_includes WHERE volid=? AND path=?"), {volid, path});
}

}  // namespace folderrows
