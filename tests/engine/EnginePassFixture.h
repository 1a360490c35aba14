#pragma once

#include "foundation/state/EngineState.h"
#include "platform/ChangeJournal.h"
#include "service/BackupEngine.h"
#include "tests/engine/EngineTestSupport.h"

#include <QThreadPool>
#include <gtest/gtest.h>

namespace enginetest {

// One protected folder on a fresh ext4 volume, a folder store beside it, and
// the real backup pass run in this process.
class EnginePassFixture : public ::testing::Test {
protected:
    EnginePassFixture() : volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64) {}

    void SetUp() override
    {
        SKIP_UNLESS_VOLUME(volume);
        engineState().stop = false;
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(8);
        folder = volume.mountPoint() + "/data";
        QDir().mkpath(folder);
        storeFolder = storeDir.path() + "/store";
    }

    void TearDown() override
    {
        // A catalog backup started by the last pass ends before the engine does.
        QThreadPool::globalInstance()->waitForDone();
        platform::setChangeJournalCapacity(platform::kDefaultJournalCapacity);
    }

    void protect()
    {
        QString error;
        ASSERT_TRUE(setUpLocalBackup(storeFolder, folder, &error)) << error.toStdString();
    }

    void pass() { engine.backupPass(++passNumber); }

    void write(const QString& relative, const QByteArray& bytes) { writeFileBytes(folder + "/" + relative, bytes); }

    TempMachineRoot root;
    LoopVolume volume;
    QTemporaryDir storeDir;
    QString folder;
    QString storeFolder;
    BackupEngine engine;
    int64_t passNumber = 0;
};

}  // namespace enginetest
