/*
 * Runs setUpLocalBackup three times against a scratch ext4 volume and reads back what it leaves in
 * the store settings and the options database. The first call creates the setup, the second must
 * not change it, and the third must fail.
 */
#include "foundation/VolumeHelpers.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace enginetest;

// The run command's first-use setup: a store id, a folder store and the
// protected folder, kept as they are when it runs again.
TEST(DemoSetup, FirstUseWritesStoreAndFolderAndLaterRunsKeepThem)
{
    TempMachineRoot root;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces));
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString folder = volume.mountPoint() + "/My Files";
    QDir().mkpath(folder);

    QString error;
    ASSERT_TRUE(setUpLocalBackup(storeDir.path() + "/store", folder, &error)) << error.toStdString();
    const QString storeId = readStoreId();
    EXPECT_TRUE(isValidStoreId(storeId));
    StoreSettings store;
    store.readStoreSettings();
    EXPECT_EQ(store.storeType, "NAS");
    EXPECT_EQ(store.nasHost, storeDir.path() + "/store");
    EXPECT_TRUE(readNasLocalFolder()) << "a folder on the local disk on purpose, not a share";

    // A different store path is passed here, so finding the old path in nasHost afterwards shows
    // that an existing store is kept although the call succeeds.
    ASSERT_TRUE(setUpLocalBackup(storeDir.path() + "/other", folder, &error)) << error.toStdString();
    EXPECT_EQ(readStoreId(), storeId);
    store.readStoreSettings();
    EXPECT_EQ(store.nasHost, storeDir.path() + "/store");

    DbReader options(optionsDbPath());
    const auto rows = options.rows("SELECT volid, path, full_scan_done, selected FROM dir_includes");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0].toString(), volumeIdOf(volume.mountPoint() + "/"));
    // Stored relative to the mount point: <mount point>/My Files becomes /My Files, with the
    // volume id beside it.
    EXPECT_EQ(rows[0][1].toString(), "/My Files");
    EXPECT_EQ(rows[0][2].toString(), "n");
    EXPECT_EQ(rows[0][3].toString(), "y");

    // This folder was not created, so the setup has to refuse it and give a message.
    EXPECT_FALSE(setUpLocalBackup(storeDir.path() + "/store", volume.mountPoint() + "/missing", &error));
    EXPECT_FALSE(error.isEmpty());
}
