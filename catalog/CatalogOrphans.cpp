#include "catalog/DBCatalog.h"

#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/HashSinks.h"
#include "storage/IStore.h"
#include "storage/StoreListener.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace {

// Orphans are collected in batches of this many image rows.
constexpr int kOrphanBatch = 50;

QString number(qint64 value) { return QString::number(value); }

void log(const QString& message) { ServiceLog::instance().write(message); }

using Digest = std::array<char, 16>;

Digest digestOf(const QString& md5)
{
    Digest digest{};
    const QByteArray raw = QByteArray::fromHex(md5.toLatin1());
    std::memcpy(digest.data(), raw.constData(), std::min<size_t>(raw.size(), digest.size()));
    return digest;
}

// Whether the object reads back whole: its bytes hash to its name.
bool readsBackWhole(IStore* store, const QString& md5)
{
    MD5Sink hash;
    return store->restoreData(md5, &hash) && hash.md5Hex() == md5;
}

}  // namespace

// The walk over the store's objects. Each object that no image row names
// and no store job is writing is deleted here, under the catalog locks, so
// that a job cannot claim it between the decision and the deletion; the
// store is therefore never asked to delete anything itself.
class StoreAudit final : public OrphanListener {
public:
    StoreAudit(DBCatalog& catalog, IStore* store, int64_t day)
        : catalog_(catalog), store_(store), sliceDigit_("0123456789abcdef"[((day % 16) + 16) % 16])
    {
        readKnownRows();
    }

    bool checksObjects() const override { return true; }

    // Reading every object each day would read a whole share over the
    // network daily: the objects of one sixteenth are read each day, so each
    // is read every 16 days. A missing one is found by the listing any day.
    bool readsObject(const QByteArray& name) const override
    {
        return !name.isEmpty() && std::tolower(static_cast<unsigned char>(name.at(0))) == sliceDigit_;
    }

    void onObjectChecked(const QByteArray& name, bool intact) override
    {
        if (!intact) {
            damaged_.append(QString::fromLatin1(name));
            log(QStringLiteral("Damaged object in the store:") + QString::fromLatin1(name));
        }
    }

    bool isOrphan(const QByteArray& name) override
    {
        const QString md5 = QString::fromLatin1(name);
        if (!isValidMd5(md5))
            return false;
        const Digest digest = digestOf(md5);
        seen_.push_back(digest);
        // A content that had a row when the walk began keeps its object:
        // rows go only on this thread, and keeping is always safe.
        if (std::binary_search(knownRows_.begin(), knownRows_.end(), digest))
            return false;
        std::lock_guard flushing(catalog_.flushMutex_);
        std::lock_guard guard(catalog_.mutex_);
        if (catalog_.isContentBusy(md5))
            return false;
        const auto rows = selectRows(catalog_.catalogConnection_, QStringLiteral("SELECT img_id FROM image WHERE md5=?"), {md5});
        // Only a query that answered "no row" lets the object go.
        if (!rows || !rows->empty())
            return false;
        if (store_->deleteFile(md5)) {
            log(QStringLiteral("Object without a catalog row deleted:") + md5);
            ++unnamed_;
        }
        return false;
    }

    // The contents in use whose object the walk did not find whole.
    QStringList suspects()
    {
        std::sort(seen_.begin(), seen_.end());
        QStringList result = damaged_;
        qint64 lastId = 0;
        for (;;) {
            const auto rows = selectRows(catalog_.catalogConnection_,
                                         QStringLiteral("SELECT img_id, md5 FROM image WHERE rcnt>0 AND img_id>%1 "
                                                        "ORDER BY img_id LIMIT 1000")
                                             .arg(number(lastId)));
            if (!rows || rows->empty())
                break;
            for (const QVariantList& row : *rows) {
                lastId = row.value(0).toLongLong();
                const QString md5 = row.value(1).toString();
                if (isValidMd5(md5) && !std::binary_search(seen_.begin(), seen_.end(), digestOf(md5)))
                    result.append(md5);
            }
        }
        result.removeDuplicates();
        return result;
    }

    qint64 unnamed() const { return unnamed_; }

private:
    // The contents the image table names now, read in one query so that
    // only an object missing from it is asked about on its own.
    void readKnownRows()
    {
        const auto rows = selectRows(catalog_.catalogConnection_, QStringLiteral("SELECT md5 FROM image"));
        for (const QVariantList& row : rows.value_or(SqlRows{})) {
            const QString md5 = row.value(0).toString();
            if (isValidMd5(md5))
                knownRows_.push_back(digestOf(md5));
        }
        std::sort(knownRows_.begin(), knownRows_.end());
    }

    DBCatalog& catalog_;
    IStore* store_;
    char sliceDigit_;
    std::vector<Digest> knownRows_;
    std::vector<Digest> seen_;
    QStringList damaged_;
    qint64 unnamed_ = 0;
};

// Collection -------------------------------------------------------------------

void DBCatalog::collectOrphanImages(IStore* store, const QString& volid)
{
    try {
        std::lock_guard flushing(flushMutex_);
        std::lock_guard guard(mutex_);
        collectOrphansLocked(store, volid);
    } catch (const MorluxException& e) {
        ServiceLog::instance().write(QStringLiteral("DBCatalog::collectOrphanImages ") + e.message());
    }
}

void DBCatalog::collectOrphansLocked(IStore* store, const QString& volid)
{
    qint64 lastId = 0;
    while (!isTransferBlocked()) {
        const auto rows = selectRows(catalogConnection_,
                                     QStringLiteral("SELECT img_id,md5 FROM image where rcnt<=0 AND img_id>%1 "
                                                    "ORDER BY img_id LIMIT %2")
                                         .arg(number(lastId), number(kOrphanBatch)));
        if (!rows || rows->empty())
            break;
        std::vector<std::pair<qint64, QString>> deleted;
        for (const QVariantList& row : *rows) {
            if (isTransferBlocked())
                break;
            const qint64 imageId = row.value(0).toLongLong();
            const QString md5 = row.value(1).toString();
            lastId = imageId;
            if (!mayCollect(imageId, md5))
                continue;
            if (store->deleteFile(md5)) {
                engineState().countFile();
                deleted.emplace_back(imageId, md5);
            }
        }
        SqlTransaction transaction(catalogConnection_);
        for (const auto& [imageId, md5] : deleted) {
            execSql(catalogConnection_, QStringLiteral("DELETE FROM image WHERE img_id=%1 AND rcnt<=0").arg(number(imageId)));
            execSql(catalogConnection_, QStringLiteral("DELETE FROM image_lost WHERE md5='%1'").arg(md5));
            // The object is gone: a row that stays must not pass for stored.
            const auto left = selectValue(catalogConnection_,
                                          QStringLiteral("SELECT count(*) FROM image WHERE img_id=%1").arg(number(imageId)));
            if (!left || left->toLongLong() != 0)
                markLost(md5);
        }
        transaction.end();
        forgetLiveImages();
    }
    if (readMaxVersions() == 0 && !volid.isEmpty())
        purgeVolume(volid, store);
    publishTotals();
}

bool DBCatalog::isContentBusy(const QString& md5) const
{
    if (inFlight_.count(md5) > 0)
        return true;
    return std::any_of(versionQueue_.begin(), versionQueue_.end(),
                       [&md5](const std::unique_ptr<StoreRecord>& record) { return record && record->md5Hex == md5; });
}

std::optional<qint64> DBCatalog::referencingRows(qint64 imageId)
{
    const auto tables = selectRows(catalogConnection_,
                                   QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                                                  "'file\\_%' ESCAPE '\\'"));
    if (!tables)
        return std::nullopt;
    qint64 total = 0;
    for (const QVariantList& table : *tables) {
        const QString volid = table.value(0).toString().mid(5);
        if (!isValidVolid(volid))
            continue;
        const auto count = selectValue(catalogConnection_, QStringLiteral("SELECT count(*) FROM file_%1 WHERE img_id=%2")
                                                               .arg(volid, number(imageId)));
        if (!count)
            return std::nullopt;
        total += count->toLongLong();
    }
    return total;
}

bool DBCatalog::mayCollect(qint64 imageId, const QString& md5)
{
    if (!isValidMd5(md5) || isContentBusy(md5))
        return false;
    const auto references = referencingRows(imageId);
    if (!references)
        return false;
    if (*references > 0) {
        // The count was too low; the versions that use the content keep it.
        log(QStringLiteral("Content still in use, its count is set again:") + md5);
        execSql(catalogConnection_, QStringLiteral("UPDATE image SET rcnt=%1 WHERE img_id=%2")
                                        .arg(number(*references), number(imageId)));
        return false;
    }
    return true;
}

void DBCatalog::markLost(const QString& md5)
{
    execSql(catalogConnection_, QStringLiteral("INSERT OR IGNORE INTO image_lost (md5) VALUES ('%1')").arg(checkedMd5(md5)));
    forgetLiveImages();
}

QStringList DBCatalog::lostContents()
{
    QStringList result;
    for (const QVariantList& row :
         selectRows(catalogConnection_, QStringLiteral("SELECT md5 FROM image_lost ORDER BY md5")).value_or(SqlRows{}))
        result.append(row.value(0).toString());
    return result;
}

// The store walk -------------------------------------------------------------------

bool DBCatalog::auditStore(IStore* store, int64_t day)
{
    try {
        StoreAudit audit(*this, store, day);
        if (!store->deleteOrphans(&audit) || isTransferBlocked())
            return false;
        qint64 lost = 0;
        for (const QString& md5 : audit.suspects()) {
            if (isTransferBlocked())
                return false;
            // Looked at again: the object may have been written since the
            // walk passed its folder.
            if (readsBackWhole(store, md5))
                continue;
            std::lock_guard guard(mutex_);
            if (isContentBusy(md5))
                continue;
            log(QStringLiteral("Object missing or damaged in the store; the next file with its content stores it again:") + md5);
            markLost(md5);
            ++lost;
        }
        if (audit.unnamed() > 0 || lost > 0)
            publishTotals();
        return true;
    } catch (const MorluxException& e) {
        log(QStringLiteral("DBCatalog::auditStore ") + e.message());
        return false;
    }
}
