// The options sheet and the running service together: the service, started
// as the real MorluxSvc in its console mode on a temporary machine root,
// picks up what the sheet saved at its next filter reload.

#include "options/FileTypePage.h"
#include "options/FolderPage.h"
#include "options/MorluxOptionsDlg.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/options/OptionsTestSupport.h"
#include "tests/support/RunningService.h"
#include "tests/tray/DesktopSession.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <gtest/gtest.h>

using namespace enginetest;
using namespace optionstest;
using traytest::waitFor;

namespace {

// Polls the service's databases a few times a second, not in a tight loop.
template <typename Condition>
bool waitPaced(Condition condition, int timeoutMs)
{
    // The pause stands inside the condition, so even the first check comes after 200 ms.
    return waitFor(
        [&] {
            QThread::msleep(200);
            return condition();
        },
        timeoutMs);
}

// Counts by file name without the folder, so a name passed here must be unique among the files of
// the test.
int versionsOf(const QString& name)
{
    int count = 0;
    for (const Version& v : versions())
        count += v.name == name ? 1 : 0;
    return count;
}

}  // namespace

// The service keeps running while the sheet saves, and nothing tells it to reload. The waits of up
// to 60 seconds leave it time to notice by itself.
TEST(OptionsWithService, AddedFoldersAreBackedUpAndExcludedTypesStopNewVersions)
{
    TempMachineRoot root;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString first = volume.mountPoint() + "/first";
    const QString second = volume.mountPoint() + "/second";
    writeFileBytes(first + "/a.txt", "first folder");
    writeFileBytes(first + "/report.xyz", "version one");
    writeFileBytes(second + "/b.txt", "second folder");
    QString error;
    ASSERT_TRUE(setUpLocalBackup(storeDir.path() + "/store", first, &error)) << error.toStdString();

    RunningService service(MORLUX_SVC_PATH, root.path());
    ASSERT_TRUE(waitPaced([&] { return latestByPath().contains(first + "/report.xyz"); }, 60000))
        << "the service stored nothing from the first folder";
    // The baseline: the second folder is not stored before the sheet adds it, so its later arrival
    // is the sheet's doing.
    EXPECT_FALSE(latestByPath().contains(second + "/b.txt"));

    {
        MorluxOptionsDlg sheet;
        sheet.show();
        ModalDriver driver;
        driver.choose(second);
        sheet.folderPage()->findChild<QPushButton*>("addFolder")->click();
        // The page has to be shown before OK, because a page that was not opened leaves its table
        // as it was.
        sheet.tabs()->setCurrentIndex(2);
        QApplication::processEvents();
        // Typed in upper case on purpose: the file on disk ends in .xyz, so the exclusion works
        // only if case does not matter.
        sheet.excludePage()->typeField()->setText(".XYZ");
        sheet.excludePage()->addButton()->click();
        sheet.buttons()->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(sheet.result(), QDialog::Accepted) << driver.texts.join('|').toStdString();
    }

    EXPECT_TRUE(waitPaced([&] { return latestByPath().contains(second + "/b.txt"); }, 60000))
        << "the folder added in the sheet was not backed up";

    // The excluded file is written before the marker. Once the marker is stored and no rows are
    // pending, the service has dealt with both changes, and a count of 1 means a real exclusion
    // rather than a check made too early.
    writeFileBytes(first + "/report.xyz", "version two, after the type was excluded");
    writeFileBytes(first + "/marker.txt", "changed with it");
    ASSERT_TRUE(waitPaced([&] { return latestByPath().contains(first + "/marker.txt") && pendingRows() == 0; }, 60000))
        << "the service did not take the later change";
    EXPECT_EQ(versionsOf("report.xyz"), 1) << "an excluded type got a new version";
}
