// What a person sees: the setup dialog in both store types, the recovery
// question and the pass phrase windows, drawn by the xcb platform on an
// Xvfb display. The pictures go to <build>/screenshots. The test program
// runs itself again on that display for the drawing part.

#include "foundation/Settings.h"
#include "setup/CMorluxSetupApp.h"
#include "setup/SetupTexts.h"
#include "setup/TrayLauncher.h"
#include "tests/setup/SetupTestSupport.h"
#include "tests/support/PictureDesktop.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/tray/DesktopSession.h"

#include <QCheckBox>
#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace setuptest;
using namespace traytest;

namespace {

constexpr const char* kChildFolder = "MORLUX_SETUP_SCREENSHOTS";

// Every label shows its whole text, and the entries start in one column.
void expectTidy(QWidget& window, const char* what)
{
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || label->wordWrap())
            continue;
        EXPECT_GE(label->width(), label->minimumSizeHint().width())
            << what << ": label " << label->objectName().toStdString() << " is cut";
    }
    QSet<int> columns;
    for (QLineEdit* edit : window.findChildren<QLineEdit*>())
        if (edit->isVisible())
            columns.insert(edit->mapTo(&window, QPoint()).x());
    EXPECT_LE(columns.size(), 1) << what << ": entries are not aligned";
}

void save(QWidget& window, const QString& name)
{
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(300);
    const QString file = QString::fromLocal8Bit(qgetenv(kChildFolder)) + '/' + name + ".png";
    QFile::remove(file);
    const QPixmap picture = window.screen()->grabWindow(window.winId());
    EXPECT_TRUE(picture.save(file)) << file.toStdString();
}

}  // namespace

// The drawing part, run by the test below on its Xvfb display.
TEST(SetupScreenshots, DISABLED_Draw)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty(kChildFolder));
    TempMachineRoot root;
    CMorluxSetupDlg dialog;
    dialog.show();
    typeAccount(dialog, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "s3.amazonaws.com");
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    expectTidy(dialog, "S3");
    save(dialog, "setup-s3");

    choose(dialog, "1005");
    typeAccount(dialog, "backup", "secret", "\\\\filer\\backups\\tarvik");
    QTest::qWait(100);
    expectTidy(dialog, "NAS");
    save(dialog, "setup-nas");

    QMessageBox question(QMessageBox::Question, QString::fromLatin1(setuptext::kProgramName),
                         QString::fromLatin1(setuptext::kRecoverQuestion),
                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, &dialog);
    question.setDefaultButton(QMessageBox::Cancel);
    question.show();
    save(question, "setup-recovery-question");
    question.hide();

    PassPhraseQuestion phrase(&dialog, QStringLiteral("l1I|l1I|typed pass phrase"));
    phrase.show();
    phrase.findChild<QCheckBox*>("passPhraseShow")->setChecked(true);
    expectTidy(phrase, "pass phrase question");
    save(phrase, "setup-recovery-pass-phrase");
    phrase.hide();

    QMessageBox failed(QMessageBox::Warning, QString::fromLatin1(setuptext::kProgramName),
                       QString::fromLatin1(setuptext::kTestFailed), QMessageBox::Ok, &dialog);
    failed.setInformativeText("NAS folder is not a mounted share: /mnt/backups is not a mount point of its own (a "
                              "share location is written smb://server/share/folder)");
    failed.show();
    save(failed, "setup-test-failed-reason");
    failed.hide();

    QMessageBox leave(QMessageBox::Question, QString::fromLatin1(setuptext::kProgramName),
                      QString::fromLatin1(setuptext::kLeaveStoreQuestion), QMessageBox::Yes | QMessageBox::Cancel,
                      &dialog);
    leave.setDefaultButton(QMessageBox::Cancel);
    leave.show();
    save(leave, "setup-leave-store-question");
    leave.hide();

    // Test against a server that never answers: the window while it waits.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    choose(dialog, "1004");
    typeAccount(dialog, "AKIAIOSFODNN7EXAMPLE", "secret", QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    dialog.setStoreTimeLimit(std::chrono::seconds(60));
    bool busy = false;
    QTimer::singleShot(700, &dialog, [&] {
        busy = dialog.isBusy();
        save(dialog, "setup-busy");
        control<QPushButton>(dialog, "2")->click();
    });
    control<QPushButton>(dialog, "1024")->click();
    EXPECT_TRUE(busy);

    PassPhraseNotice notice(&dialog, "Q7#kd9!Lw2@Zp5&Rt8*Hs3^Nm6%Xb1(Vc4)Jf0-Gy+Ea=Uo~Ti?Wq;Pz:Lr");
    notice.show();
    expectTidy(notice, "pass phrase notice");
    save(notice, "setup-pass-phrase-notice");
    notice.hide();
    dialog.hide();

    // Closed, the setup starts the tray; a start that fails is told.
    traylaunch::setLauncher([](uid_t, const QString&, const QStringList&) { return false; });
    QTimer::singleShot(100, [] {
        if (auto* setup = qobject_cast<CMorluxSetupDlg*>(QApplication::activeModalWidget()))
            control<QPushButton>(*setup, "2")->click();
    });
    bool told = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || told)
            return;
        told = true;
        EXPECT_TRUE(box->text().startsWith("\"MorluxTray\" could not be opened.\n")) << box->text().toStdString();
        save(*box, "setup-tray-start-failure-box");
        box->accept();
    });
    poll.start(50);
    CMorluxSetupApp app;
    app.InitInstance();
    traylaunch::setLauncher(nullptr);
    EXPECT_TRUE(told) << "no box told that the tray did not start";
}

namespace {

// Saves each box the press opens under the next name, then answers it
// with the button (the box's escape button when there is no such button).
void pictureBoxes(const std::function<void()>& press, QStringList names, QMessageBox::StandardButton answer)
{
    QPointer<QMessageBox> last;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == last || !box->isVisible() || names.isEmpty())
            return;
        last = box;
        save(*box, names.takeFirst());
        QAbstractButton* button = box->button(answer) ? box->button(answer) : box->escapeButton();
        button ? button->click() : box->reject();
    });
    poll.start(50);
    press();
    poll.stop();
    EXPECT_TRUE(names.isEmpty()) << "boxes not met: " << names.join(',').toStdString();
}

}  // namespace

// A folder on this computer's disk as the NAS path: the question Test asks
// for one that exists, and what Test says of one that does not.
TEST(SetupScreenshots, DISABLED_DrawLocalFolder)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty(kChildFolder));
    TempMachineRoot root;
    writeNasLocalFolder(false);
    QTemporaryDir place;
    const QString existing = place.filePath("backups");
    ASSERT_TRUE(QDir().mkpath(existing));
    CMorluxSetupDlg dialog;
    dialog.show();
    choose(dialog, "1005");
    typeAccount(dialog, "", "", existing);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    pictureBoxes([&] { pressTest(dialog); }, {"setup-local-folder-question", "setup-local-folder-answered-no"},
                 QMessageBox::No);
    typeAccount(dialog, "", "", place.filePath("gone/tarvik"));
    pictureBoxes([&] { pressTest(dialog); }, {"setup-test-missing-folder"}, QMessageBox::Ok);
    EXPECT_FALSE(readNasLocalFolder());
}

TEST(SetupScreenshots, TheLocalFolderQuestionAndTestOnAMissingFolder)
{
    const QString folder = screenshotFolder();
    testsupport::runSelfOnDesktop(
        {.screen = QStringLiteral("1024x768x24"),
         .arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=SetupScreenshots.DISABLED_DrawLocalFolder"},
         .variables = {{kChildFolder, folder}},
         .timeoutMs = 60000});
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
        return;
    for (const char* name : {"setup-local-folder-question", "setup-local-folder-answered-no", "setup-test-missing-folder"}) {
        const QImage picture(folder + '/' + name + ".png");
        EXPECT_FALSE(picture.isNull()) << name;
        EXPECT_GT(picture.width(), 200) << name;
    }
}

TEST(SetupScreenshots, TheDialogInBothStoreTypesAndTheRecoveryQuestion)
{
    const QString folder = screenshotFolder();
    testsupport::runSelfOnDesktop(
        {.screen = QStringLiteral("1024x768x24"),
         .arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=SetupScreenshots.DISABLED_Draw"},
         .variables = {{kChildFolder, folder}},
         .timeoutMs = 60000});
    // A child that failed still has its pictures checked; one that could not run has none.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
        return;
    for (const char* name : {"setup-s3", "setup-nas", "setup-recovery-question", "setup-recovery-pass-phrase",
                             "setup-pass-phrase-notice", "setup-test-failed-reason", "setup-leave-store-question",
                             "setup-busy", "setup-tray-start-failure-box"}) {
        const QImage picture(folder + '/' + name + ".png");
        EXPECT_FALSE(picture.isNull()) << name;
        EXPECT_GT(picture.width(), 200) << name;
    }
}
