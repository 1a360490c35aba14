#include "catalog/SQLiteCatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/MorluxException.h"
#include "foundation/Settings.h"
#include "service/state/EngineState.h"
#include "tests/catalog/CatalogTestSupport.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

const auto* const kEnvironment = MachineRootEnvironment::install();

class SnapshotsTotalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        useFreshStoreId();
        catalog_ = std::make_unique<SQLiteCatalog>(catalogDbPath());
        ASSERT_TRUE(catalog_->open());
        ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid_, QStringLiteral("Data")));
    }

    QVariant volInfo(const QString& column)
    {
        return selectValue(catalog_->catalogDb(), QStringLiteral("SELECT %1 FROM vol_info WHERE volid='%2'").arg(column, volid_))
            .value_or(QVariant());
    }
    void setSnapshotTime(const QDateTime& local)
    {
        ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("UPDATE vol_info SET last_snapshot_time='%1'")
                                                       .arg(local.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")))));
    }
    void addVersionRow()
    {
        ASSERT_TRUE(execSql(catalog_->catalogDb(),
                            QStringLiteral("INSERT INTO file_%1 (pdentry_id, name, img_id) VALUES (1, 'a', 1)").arg(volid_)));
    }

    QTemporaryDir mount_;
    const QString volid_ = testVolid(5);
    std::unique_ptr<SQLiteCatalog> catalog_;
};

}  // namespace

TEST_F(SnapshotsTotalsTest, SnapshotStatesMoveThroughOnePass)
{
    EXPECT_EQ(volInfo("snapshot_state").toString(), QStringLiteral("deleted"));
    catalog_->markSnapshotPending(volid_);
    EXPECT_EQ(volInfo("snapshot_state").toString(), QStringLiteral("pending"));
    const QUuid set = QUuid::createUuid();
    catalog_->markSnapshotCreated(volid_, set);
    EXPECT_EQ(volInfo("snapshot_state").toString(), QStringLiteral("created"));
    EXPECT_EQ(catalog_->lastSnapshotGuid(volid_), set.toString(QUuid::WithBraces));
    EXPECT_EQ(catalog_->lastSnapshotGuid(volid_).size(), 38);
    EXPECT_LE(std::abs(QDateTime::fromString(volInfo("last_snapshot_time").toString(), "yyyy-MM-dd hh:mm:ss")
                           .secsTo(QDateTime::currentDateTime())),
              5);

    catalog_->markAllSnapshotsDeleted();
    EXPECT_EQ(volInfo("snapshot_state").toString(), QStringLiteral("deleted"));
    EXPECT_EQ(catalog_->lastSnapshotGuid(volid_), set.toString(QUuid::WithBraces));
    catalog_->markSnapshotDeleted(volid_);
    EXPECT_EQ(catalog_->lastSnapshotGuid(volid_), QString());
    EXPECT_EQ(catalog_->lastSnapshotGuid(testVolid(6)), QString());
}

TEST_F(SnapshotsTotalsTest, SnapshotFallsDueAfterTheInterval)
{
    // Without versions a volume needs no shadow copy, whatever its times.
    EXPECT_FALSE(catalog_->isSnapshotDue(volid_));
    addVersionRow();
    // Never had one: due.
    EXPECT_TRUE(volInfo("last_snapshot_time").isNull());
    EXPECT_TRUE(catalog_->isSnapshotDue(volid_));

    const QDateTime now = QDateTime::currentDateTime();
    setSnapshotTime(now.addSecs(-43200 + 10));
    EXPECT_FALSE(catalog_->isSnapshotDue(volid_));
    setSnapshotTime(now.addSecs(-43200 - 10));
    EXPECT_TRUE(catalog_->isSnapshotDue(volid_));

    setSnapshotTime(now);
    catalog_->makeSnapshotDue(volid_);
    EXPECT_TRUE(catalog_->isSnapshotDue(volid_));
    EXPECT_FALSE(catalog_->isSnapshotDue(testVolid(6)));
}

TEST_F(SnapshotsTotalsTest, TotalsSumTheImagesAndArePublished)
{
    CatalogTotals totals;
    totals.lastProtection = QStringLiteral("kept");
    EXPECT_TRUE(catalog_->readTotals(totals));
    EXPECT_EQ(totals.files, 0);
    EXPECT_EQ(totals.bytes, 0);
    EXPECT_EQ(totals.storedBytes, 0);
    EXPECT_EQ(totals.lastProtection, QStringLiteral("kept"));
    EXPECT_FALSE(catalog_->hasImages());

    auto& db = catalog_->catalogDb();
    ASSERT_TRUE(execSql(db, "INSERT INTO image (md5, rcnt, img_size, compressed_size) VALUES ('a', 2, 1000, 400)"));
    ASSERT_TRUE(execSql(db, "INSERT INTO image (md5, rcnt, img_size, compressed_size) VALUES ('b', 1, 300, 0)"));
    ASSERT_TRUE(execSql(db, "INSERT INTO image (md5) VALUES ('c')"));  // never had a version: -1
    ASSERT_TRUE(catalog_->addHistory(volid_, 5));
    ASSERT_TRUE(catalog_->setLastProtection());

    EXPECT_TRUE(catalog_->readTotals(totals));
    EXPECT_EQ(totals.files, 3);
    EXPECT_EQ(totals.bytes, 1299);
    // The row that never had a version counts with its -1 in both sums.
    EXPECT_EQ(totals.storedBytes, 699);
    EXPECT_LE(std::abs(QDateTime::fromString(totals.lastProtection, "yyyy-MM-dd hh:mm:ss").secsTo(QDateTime::currentDateTime())), 5);
    EXPECT_TRUE(catalog_->hasImages());

    catalog_->publishTotals();
    QMutexLocker lock(&engineState().mutex);
    EXPECT_EQ(engineState().stats.filesProtected, 3);
    EXPECT_EQ(engineState().stats.bytesProtected, 1299);
    EXPECT_EQ(engineState().stats.bytesStored, 699);
    EXPECT_EQ(engineState().stats.lastProtected, totals.lastProtection);
}

TEST_F(SnapshotsTotalsTest, DatabaseCopyBeforeAnyWasStoredIsEmpty)
{
    try {
        int32_t size = 77;
        EXPECT_EQ(catalog_->getLatestCataDBToken(size), QString());
        EXPECT_EQ(size, 0);
        EXPECT_EQ(catalog_->getLatestCataDBToken(), QString());
    } catch (const MorluxException& e) {
        // The databases' folder must lie on a volume with an id.
        GTEST_SKIP() << "the data folder is on no volume with an id: " << e.message().toStdString();
    }
}
