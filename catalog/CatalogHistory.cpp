/*
 * Keeps the per-volume shadow-copy state in vol_info, decides when a volume needs a new shadow
 * copy, and works out the totals shown in the engine's statistics. The state is a cycle of
 * pending, created and deleted; the time stored on creation is what the due check later measures
 * from. Totals pass from the image table through readTotals, which reuses kept values while
 * nothing has changed, to publishTotals, which copies them into the shared engine state. The
 * remaining code records history rows and finds the newest stored copy of the program's own
 * databases.
 */
#include "catalog/DBCatalog.h"

#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/FileFilter.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"

#include <QDateTime>
#include <mutex>

namespace {

// Used both to write and to parse last_snapshot_time, so the two must stay the same. The fields
// run from year to second with fixed widths, so text order is time order, which
// max(last_protection) in readTotals relies on.
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

QString localNowText() { return QDateTime::currentDateTime().toString(kTimeFormat); }

void logFailure(const char* operation, const MorluxException& e)
{
    ServiceLog::instance().write(QStringLiteral("DBCatalog::") + QLatin1String(operation) + QLatin1Char(' ') +
                                 e.message());
}

// A query that failed and one that found nothing both come out as 0, so callers cannot tell them
// apart.
qint64 valueOrZero(const std::optional<QVariant>& value) { return value.value_or(0).toLongLong(); }

QString likePatternOfSuffix(QString suffix)
{
    // The backslash has to be escaped first; done later, it would double the backslashes added for
    // % and _. For example, ".a_b" becomes "%.a\_b", which matches names ending in exactly that
    // text.
    suffix.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    suffix.replace(QLatin1Char('%'), QLatin1String("\\%"));
    suffix.replace(QLatin1Char('_'), QLatin1String("\\_"));
    return QLatin1Char('%') + suffix;
}

}  // namespace

QString DBCatalog::lastSnapshotGuid(const QString& volid)
{
    try {
        const auto rows = selectRows(catalogConnection_,
                                     QStringLiteral("SELECT * FROM vol_info WHERE volid='%1'").arg(checkedVolid(volid)));
        if (!rows || rows->empty())
            return {};
        // Column 6 is taken by position from SELECT *, so this depends on the column order of
        // vol_info.
        return rows->front().value(6).toString();
    } catch (const MorluxException& e) {
        logFailure("lastSnapshotGuid", e);
        return {};
    }
}

void DBCatalog::markSnapshotPending(const QString& volid)
{
    execSql(catalogConnection_,
            QStringLiteral("UPDATE vol_info SET snapshot_state='pending' WHERE volid='%1'").arg(checkedVolid(volid)));
}

// State, identifier and time change in one statement, so a reader never sees a new identifier with
// an old time.
void DBCatalog::markSnapshotCreated(const QString& volid, const QUuid& snapshotSetId)
{
    execSql(catalogConnection_,
            QStringLiteral("UPDATE vol_info SET snapshot_state='created',last_snapshot_guid='%1',last_snapshot_time='%2' "
                           "WHERE volid='%3'")
                .arg(snapshotSetId.toString(QUuid::WithBraces), localNowText(), checkedVolid(volid)));
}

// last_snapshot_time stays as it is, so deleting a shadow copy does not by itself make the volume
// due again.
void DBCatalog::markSnapshotDeleted(const QString& volid)
{
    execSql(catalogConnection_, QStringLiteral("UPDATE vol_info SET snapshot_state='deleted',last_snapshot_guid='' "
                                               "WHERE volid='%1'")
                                    .arg(checkedVolid(volid)));
}

void DBCatalog::markAllSnapshotsDeleted()
{
    execSql(catalogConnection_, QStringLiteral("UPDATE vol_info SET snapshot_state='deleted'"));
}

// Builds one LIKE test per type and binds the patterns in the same order. With no types the
// parentheses in the query would be empty, which is not valid SQL, hence the early return.
bool DBCatalog::hasQueuedDynamicFiles(const QString& volid)
{
    const QSet<QString> types = FileFilter::instance().dynamicTypes();
    if (types.isEmpty())
        return false;
    QStringList tests;
    QVariantList patterns;
    for (const QString& type : types) {
        tests << QStringLiteral("name LIKE ? ESCAPE '\\'");
        patterns << likePatternOfSuffix(type);
    }
    // The inner LIMIT 1 stops the search at the first match, so the count is 0 or 1 however long
    // the queue is. Rows whose try_cnt is -1 do not count as queued.
    const auto found = selectValue(pendingConnection_,
                                   QStringLiteral("SELECT count(*) FROM (SELECT 1 FROM file_pending WHERE volid='%1' "
                                                  "AND try_cnt!=-1 AND (%2) LIMIT 1)")
                                       .arg(checkedVolid(volid), tests.join(QStringLiteral(" OR "))),
                                   patterns);
    return valueOrZero(found) > 0;
}

// A failure that throws is logged and answered with false, so no shadow copy is asked for on the
// strength of an unread catalog.
bool DBCatalog::isSnapshotDue(const QString& volid)
{
    try {
        const QString suffix = checkedVolid(volid);
        // Files of the dynamic types are stored by the shadow-copy stage
        // only: a volume holding nothing else has no version before it.
        if (valueOrZero(selectValue(catalogConnection_, QStringLiteral("SELECT count(*) FROM file_%1").arg(suffix))) <= 0 &&
            !hasQueuedDynamicFiles(volid))
            return false;
        const auto rows = selectRows(catalogConnection_,
                                     QStringLiteral("SELECT last_snapshot_time from vol_info WHERE volid='%1'").arg(suffix));
        if (!rows || rows->empty())
            return false;
        const QVariant time = rows->front().value(0);
        // A volume that never had a shadow copy is due.
        if (time.isNull())
            return true;
        const QDateTime last = QDateTime::fromString(time.toString(), kTimeFormat);
        if (!last.isValid())
            return true;
        // The setting is in hours and is widened before the multiplication so that it cannot
        // overflow an int. With 24 the interval is 86400 seconds: exactly 86400 elapsed is not yet
        // due, 86401 is.
        const qint64 interval = qint64(readVssInterval()) * 3600;
        return last.secsTo(QDateTime::currentDateTime()) > interval;
    } catch (const MorluxException& e) {
        logFailure("isSnapshotDue", e);
        return false;
    }
}

// Moves the stored time back four days, about 96 hours. With an interval of 72 hours isSnapshotDue
// then answers true, provided the volume has stored or queued files.
void DBCatalog::makeSnapshotDue(const QString& volid)
{
    execSql(catalogConnection_, QStringLiteral("UPDATE vol_info SET last_snapshot_time='%1' WHERE volid='%2'")
                                    .arg(QDateTime::currentDateTime().addDays(-4).toString(kTimeFormat), checkedVolid(volid)));
}

bool DBCatalog::addHistory(const QString& volid, qint64 usn)
{
    const QString suffix = checkedVolid(volid);
    execSql(catalogConnection_,
            QStringLiteral("INSERT INTO history (next_usn,volId) VALUES (%1,'%2')").arg(QString::number(usn), suffix));
    return saveNextUsn(suffix, usn);
}

// There is no WHERE, so every history row gets the same time. While the table is empty nothing is
// stored and readTotals finds no last protection.
bool DBCatalog::setLastProtection()
{
    return execSql(catalogConnection_, QStringLiteral("UPDATE history set last_protection='%1'").arg(localNowText()));
}

// Returns four sums in a fixed order: references, content bytes, compressed bytes, and bytes of
// contents stored uncompressed. An empty result means the query failed, since an aggregate gives
// one row even for an empty table.
std::optional<QVariantList> DBCatalog::imageSums(bool counting, const QString& dataVersion)
{
    // Two images with (rcnt, img_size, compressed_size) of (2, 100, 40) and (1, 50, 0) give 3,
    // 150, 40 and 50. References count repeated use, while bytes count each content once.
    const QString walk = QStringLiteral("SELECT sum(rcnt), sum(img_size), sum(CASE WHEN compressed_size!=0 THEN "
                                        "compressed_size END), sum(CASE WHEN compressed_size==0 THEN img_size END)");
    // The order must match the sums in walk, because column i is paired with column 4 + i below.
    const QString counters = QStringLiteral("(SELECT files FROM temp.totals_sums), (SELECT bytes FROM temp.totals_sums), "
                                            "(SELECT packed FROM temp.totals_sums), (SELECT plain FROM temp.totals_sums)");
    if (!counting) {
        // The connection was opened anew: no triggers count yet.
        sumsDataVersion_.clear();
        const SqlRows rows = selectRows(catalogConnection_, walk + QStringLiteral(" FROM image")).value_or(SqlRows{});
        if (rows.empty())
            return std::nullopt;
        return rows.front();
    }
    // One walk of the image table (a row per stored content) after another
    // connection's commit; else the walk's sums moved on by what the
    // connection's triggers added since. The triggers' sums live in the
    // connection's transactions, so a rollback takes back its part of both.
    const bool walked = dataVersion.isEmpty() || dataVersion != sumsDataVersion_;
    // The walk and the counters are read in one statement, so both describe the same state of the
    // database and the counters are a true starting point for later differences.
    const SqlRows counted =
        selectRows(catalogConnection_, walked ? walk + QStringLiteral(", ") + counters + QStringLiteral(" FROM image")
                                              : QStringLiteral("SELECT ") + counters)
            .value_or(SqlRows{});
    if (counted.empty())
        return std::nullopt;
    const QVariantList& found = counted.front();
    QVariantList row;
    for (int i = 0; i < 4; ++i) {
        if (walked) {
            walkSums_[i] = found.value(i).toLongLong();
            walkCounters_[i] = found.value(4 + i).toLongLong();
            row.append(walkSums_[i]);
        } else {
            // If the walk found 100 while the counter stood at 7, and the counter now reads 12,
            // the sum is 100 + 12 - 7 = 105.
            row.append(walkSums_[i] + found.value(i).toLongLong() - walkCounters_[i]);
        }
    }
    // A null counter leaves no base to count from, so the version is emptied and the next call
    // walks the table again.
    if (walked)
        sumsDataVersion_ = found.value(4).isNull() ? QString() : dataVersion;
    return row;
}

// The result is true even when the sums could not be read; the figures are then 0. When no
// protection time is found, the caller's lastProtection is left untouched.
bool DBCatalog::readTotals(CatalogTotals& totals)
{
    // Held throughout, so no other thread's change falls between the marks
    // and the sums; it also guards the kept totals.
    DbConnection::Lock lock(catalogConnection_);
    // Rows of the image and history tables changed through this connection,
    // and commits of any other: the totals are read again only when either
    // moved. Without the count (a connection opened anew) they always are.
    const SqlRows marks = selectRows(catalogConnection_,
                                     QStringLiteral("SELECT (SELECT n FROM temp.totals_writes), data_version "
                                                    "FROM pragma_data_version"))
                              .value_or(SqlRows{});
    // Joins both marks into one text, such as "42/7", so a change in either makes the comparison
    // fail.
    const QString mark = marks.empty() || marks.front().value(0).isNull()
                             ? QString()
                             : marks.front().value(0).toString() + '/' + marks.front().value(1).toString();
    if (!mark.isEmpty() && mark == totalsMark_) {
        totals.files = keptTotals_.files;
        totals.bytes = keptTotals_.bytes;
        totals.storedBytes = keptTotals_.storedBytes;
        if (!keptTotals_.lastProtection.isNull())
            totals.lastProtection = keptTotals_.lastProtection;
        return true;
    }
    const std::optional<QVariantList> sums =
        imageSums(!mark.isEmpty(), marks.empty() ? QString() : marks.front().value(1).toString());
    const QVariantList row = sums.value_or(QVariantList());
    auto column = [&row](int i) { return row.value(i).toLongLong(); };
    totals.files = column(0);
    totals.bytes = column(1);
    // Stored size is the compressed bytes plus the full size of contents kept uncompressed: 40 +
    // 50 = 90 in the example at imageSums.
    totals.storedBytes = column(2) + column(3);
    const auto last = selectValue(catalogConnection_, QStringLiteral("select max(last_protection) from history"));
    keptTotals_ = totals;
    // The copy above may carry a time the caller had already set; it is cleared so that only one
    // read from history is kept.
    keptTotals_.lastProtection = QString();
    if (last && !last->isNull()) {
        totals.lastProtection = last->toString();
        keptTotals_.lastProtection = totals.lastProtection;
    }
    // After failed sums the mark stays empty, so the zeros just kept are not served on the next
    // call.
    totalsMark_ = sums ? mark : QString();
    return true;
}

// readTotals has released the connection's lock by the time state.mutex is taken, so the two are
// not held together here.
void DBCatalog::publishTotals()
{
    CatalogTotals totals;
    readTotals(totals);
    EngineState& state = engineState();
    std::lock_guard lock(state.mutex);
    state.stats.filesProtected = totals.files;
    state.stats.bytesProtected = totals.bytes;
    state.stats.lastProtected = totals.lastProtection;
    state.stats.bytesStored = totals.storedBytes;
    state.saveStats();
}

bool DBCatalog::hasImages()
{
    return valueOrZero(selectValue(catalogConnection_, QStringLiteral("SELECT count(*) FROM image"))) > 0;
}

// Finds the data folder's directory entry by its file id, then the row with the highest file_id
// under that entry and name, and returns the content's md5. An unreadable folder id throws,
// whereas a missing copy gives an empty string and a size of 0.
QString DBCatalog::latestDbCopy(const QString& fileName, int32_t* size)
{
    const QString folder = dbsDir();
    uint64_t folderFrn = 0;
    if (!fileIdOf(folder, folderFrn)) {
        ServiceLog::instance().write(QStringLiteral("Failed to get frn for db dir"));
        throw MorluxException("DBCatalog::getLatestCataDBToken, FRNFromPath failed", -1);
    }
    const QString volid = checkedVolid(dataVolumeId());
    const qint64 parent = dentryIdOf(volid, static_cast<qint64>(folderFrn));
    // The newest version, which is not always the newest content: a copy
    // equal to an older one takes that version's row.
    const QString statement =
        QStringLiteral("SELECT file_%1.file_id, image.md5, image.img_size FROM file_%1 JOIN image ON "
                       "file_%1.img_id=image.img_id WHERE file_%1.pdentry_id=%2 AND file_%1.name=? "
                       "ORDER BY file_%1.file_id DESC LIMIT 1")
            .arg(volid, QString::number(parent));
    std::optional<SqlRows> rows;
    {
        // mutex_ covers only the query; the folder lookups above run without it being taken here.
        std::lock_guard<std::mutex> guard(mutex_);
        rows = selectRows(catalogConnection_, statement, {fileName});
    }
    if (size)
        *size = 0;
    if (!rows || rows->empty()) {
        ServiceLog::instance().write(QStringLiteral("Catalog DB not found"));
        ServiceLog::instance().write(statement);
        return {};
    }
    const QVariantList& row = rows->front();
    if (size)
        *size = static_cast<int32_t>(row.value(2).toLongLong());
    return row.value(1).isNull() ? QString() : row.value(1).toString();
}

QString DBCatalog::getLatestCataDBToken(int32_t& size) { return latestDbCopy(catalogDbFileName(), &size); }

// Unlike the overload with a size, this one looks up the options database, not the catalog.
QString DBCatalog::getLatestCataDBToken() { return latestDbCopy(optionsDbFileName(), nullptr); }
