// The setup dialog as a person meets it: its controls, texts and order, the
// switching between the two store types, what it makes of typed entries,
// the sign-up link, and the Test button against a real s3rver and a real
// smbd on loopback (passed, a wrong password, the server down).

#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "platform/MountTable.h"
#include "setup/CMorluxSetupApp.h"
#include "setup/RecoveryProgress.h"
#include "setup/SetupTexts.h"
#include "setup/StoreIdWriter.h"
#include "setup/TrayLauncher.h"
#include "tests/setup/SetupTestSupport.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/S3rverProcess.h"
#include "tests/support/SmbServer.h"
#include "tests/support/TempMachineRoot.h"
#include "tray/TrayIconImage.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QDir>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QUrl>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace setuptest;

namespace {

QString text(const char* value) { return QString::fromLatin1(value); }

QString labelOf(CMorluxSetupDlg& dialog, const char* id) { return control<QLabel>(dialog, id)->text(); }
QString entryOf(CMorluxSetupDlg& dialog, const char* id) { return control<QLineEdit>(dialog, id)->text(); }

// The values in the registry's settings key, by name (what a save wrote).
QStringList settingsValues()
{
    RegistryKey key;
    if (key.open(QString::fromLatin1(settings::kSettingsKey), KeyRead) != 0)
        return {};
    QStringList names;
    for (const char* name : {"StoreType", "S3_USER", "S3_PASS", "S3_HOST", "NAS_USER", "NAS_PASS", "NAS_HOST"})
        if (key.readValue(name).isText())
            names << QString::fromLatin1(name);
    return names;
}

class SetupDialogTest : public ::testing::Test {
protected:
    void SetUp() override { engineState().pause = false; }
    TempMachineRoot root;
};

TEST_F(SetupDialogTest, AFreshMachineOpensInS3ModeWithTheTemplatesControlsInOrder)
{
    CMorluxSetupDlg dialog;
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), text(setuptext::kCaption));
    EXPECT_TRUE(control<QRadioButton>(dialog, "1004")->isChecked());
    EXPECT_FALSE(control<QRadioButton>(dialog, "1005")->isChecked());
    EXPECT_EQ(control<QRadioButton>(dialog, "1005")->text(), text(setuptext::kNasRadio));
    EXPECT_EQ(control<QRadioButton>(dialog, "1004")->text(), text(setuptext::kS3Radio));
    EXPECT_EQ(dialog.findChild<QGroupBox*>()->title(), text(setuptext::kAccountGroup));
    EXPECT_EQ(labelOf(dialog, "1012"), "AWS Access Key");
    EXPECT_EQ(labelOf(dialog, "1011"), "AWS Secret Key");
    EXPECT_EQ(labelOf(dialog, "1010"), "AWS Host");
    EXPECT_EQ(labelOf(dialog, "1016"), "Register for S3 at:");
    EXPECT_TRUE(control(dialog, "1018")->isVisible());
    EXPECT_FALSE(control(dialog, "1002")->isVisible());
    EXPECT_EQ(entryOf(dialog, "1007"), "");
    EXPECT_EQ(entryOf(dialog, "1008"), "");
    EXPECT_EQ(entryOf(dialog, "1009"), "s3.amazonaws.com");
    EXPECT_EQ(control<QLineEdit>(dialog, "1008")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(control<QPushButton>(dialog, "1")->isDefault());
    EXPECT_EQ(dialog.windowIcon().pixmap(32).toImage(), trayIconImage().pixmap(32).toImage())
        << "not the product's icon";

    // Tab goes through the entries, the link and the buttons in the template's order.
    QStringList order;
    QWidget* widget = control(dialog, "1007");
    for (int i = 0; i < 6; ++i, widget = widget->nextInFocusChain()) {
        while (widget->focusPolicy() == Qt::NoFocus)
            widget = widget->nextInFocusChain();
        order << widget->objectName();
    }
    EXPECT_EQ(order, (QStringList{"1007", "1008", "1009", "1018", "1024", "1"}));

    // The entries of both types line up in one column.
    const int column = control(dialog, "1007")->mapTo(&dialog, QPoint()).x();
    choose(dialog, "1005");
    EXPECT_EQ(control(dialog, "1007")->mapTo(&dialog, QPoint()).x(), column);
    EXPECT_EQ(labelOf(dialog, "1012"), "NAS User Name");
    EXPECT_EQ(labelOf(dialog, "1011"), "Password");
    EXPECT_EQ(labelOf(dialog, "1010"), "NAS Network Path");
    EXPECT_EQ(labelOf(dialog, "1002"), "( Example: \\\\server\\share )");
    EXPECT_TRUE(control(dialog, "1002")->isVisible());
    EXPECT_EQ(labelOf(dialog, "1016"), "");
    EXPECT_FALSE(control(dialog, "1018")->isVisible());
}

TEST_F(SetupDialogTest, SwitchingShowsTheSavedValuesOfThatTypeNotTheTypedOnes)
{
    StoreSettings saved;
    saved.storeType = "NAS";
    saved.nasUser = "backup";
    saved.nasPassword = "nas secret";
    saved.nasHost = "smb://filer/share";
    ASSERT_TRUE(writeStoreSettings(saved));
    saved.storeType = "S3";
    saved.s3User = "AKIDSAVED";
    saved.s3Secret = "s3 secret";
    saved.s3Host = "";
    ASSERT_TRUE(writeStoreSettings(saved));
    saved.storeType = "NAS";
    ASSERT_TRUE(writeStoreSettings(saved));

    CMorluxSetupDlg dialog;
    dialog.show();
    EXPECT_TRUE(control<QRadioButton>(dialog, "1005")->isChecked()) << "opens in the saved type";
    EXPECT_EQ(entryOf(dialog, "1007"), "backup");
    EXPECT_EQ(entryOf(dialog, "1008"), "nas secret");
    EXPECT_EQ(entryOf(dialog, "1009"), "smb://filer/share");

    typeAccount(dialog, "typed", "typed", "typed");
    choose(dialog, "1004");
    EXPECT_EQ(entryOf(dialog, "1007"), "AKIDSAVED");
    EXPECT_EQ(entryOf(dialog, "1008"), "s3 secret");
    EXPECT_EQ(entryOf(dialog, "1009"), "s3.amazonaws.com") << "an empty saved host shows the default";
    choose(dialog, "1005");
    EXPECT_EQ(entryOf(dialog, "1007"), "backup");
}

TEST_F(SetupDialogTest, EntriesAreTidiedButThePasswordIsTakenAsTyped)
{
    struct Case {
        const char* radio;
        QString user, password, host;
        QString wantUser, wantPassword, wantHost;
    };
    const Case cases[] = {
        {"1005", "  my   user  ", "  pass  word ", " smb://filer/share ", "my user", "  pass  word ",
         "smb://filer/share"},
        {"1004", "AKID  ONE", "   ", "  http://127.0.0.1:9000  ", "AKID ONE", "   ", "http://127.0.0.1:9000"},
    };
    for (const Case& c : cases) {
        CMorluxSetupDlg dialog;
        dialog.show();
        choose(dialog, c.radio);
        typeAccount(dialog, c.user, c.password, c.host);
        StoreSettings settings;
        settings.nasHost = "kept";
        settings.s3User = "kept";
        ASSERT_TRUE(dialog.readDialogSettings(settings));
        const bool s3 = QString(c.radio) == "1004";
        EXPECT_EQ(settings.storeType, s3 ? "S3" : "NAS");
        EXPECT_EQ(s3 ? settings.s3User : settings.nasUser, c.wantUser);
        EXPECT_EQ(s3 ? settings.s3Secret : settings.nasPassword, c.wantPassword) << "the password was changed";
        EXPECT_EQ(s3 ? settings.s3Host : settings.nasHost, c.wantHost);
        EXPECT_EQ(s3 ? settings.nasHost : settings.s3User, "kept") << "the other type's values stay";
    }
}

// Opens what the link hands to the desktop: only web addresses get there.
class UrlCatcher : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl& url) { opened << url; }

public:
    QList<QUrl> opened;
};

TEST_F(SetupDialogTest, TheSignUpLinkOpensOnlyWebAddresses)
{
    UrlCatcher catcher;
    const QByteArray sudoUser = qgetenv("SUDO_UID");  // this process's own desktop: the handlers below
    qunsetenv("SUDO_UID");
    for (const char* scheme : {"http", "https", "file", "mailto", "javascript"})
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    CMorluxSetupDlg dialog;
    dialog.show();
    QLabel* link = control<QLabel>(dialog, "1018");
    emit link->linkActivated(text(setuptext::kSignUpAddress));
    dialog.openSignUpLink("file:///etc/shadow");
    dialog.openSignUpLink("javascript:alert(1)");
    dialog.openSignUpLink("http:///nohost");
    dialog.openSignUpLink("http://example.org/sign-up");
    for (const char* scheme : {"http", "https", "file", "mailto", "javascript"})
        QDesktopServices::unsetUrlHandler(scheme);
    if (!sudoUser.isEmpty())
        qputenv("SUDO_UID", sudoUser);
    EXPECT_EQ(catcher.opened, (QList<QUrl>{QUrl(text(setuptext::kSignUpAddress)), QUrl("http://example.org/sign-up")}));
}

// The three outcomes of the Test button, with the Part's messages; the
// registry is never written.
void expectTest(CMorluxSetupDlg& dialog, bool passes, const char* what)
{
    ModalScript script;
    const auto seen = script.run([&] { pressTest(dialog); });
    ASSERT_EQ(seen.size(), 1u) << what;
    EXPECT_EQ(seen[0].text, text(passes ? setuptext::kTestPassed : setuptext::kTestFailed)) << what;
    EXPECT_EQ(seen[0].icon, passes ? QMessageBox::Information : QMessageBox::Warning) << what;
    EXPECT_TRUE(settingsValues().isEmpty()) << what << ": the test wrote the settings";
    EXPECT_TRUE(control<QPushButton>(dialog, "1")->isEnabled()) << what;
}

TEST_F(SetupDialogTest, TestButtonAgainstS3rver)
{
    S3rverProcess server;
    if (!server.available())
        GTEST_SKIP() << server.whyNot().toStdString();
    CMorluxSetupDlg dialog;
    dialog.show();
    typeAccount(dialog, S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, server.hostSetting());
    expectTest(dialog, true, "s3rver, the right account");
    // The tests' s3rver accepts any signature (see s3rver.sh), so the
    // account it refuses is an unknown access key.
    typeAccount(dialog, "WRONGKEY", S3rverProcess::kSecretKey, server.hostSetting());
    expectTest(dialog, false, "s3rver, an unknown access key");
    typeAccount(dialog, S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, "not a host at all");
    expectTest(dialog, false, "a host that is not one");
    const QString host = server.hostSetting();
    server.stop();
    typeAccount(dialog, S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, host);
    expectTest(dialog, false, "s3rver down");
}

TEST_F(SetupDialogTest, TestButtonAgainstSmbd)
{
    SmbServer server;
    SKIP_UNLESS_SMB(server);
    CMorluxSetupDlg dialog;
    dialog.show();
    choose(dialog, "1005");
    typeAccount(dialog, server.user(), server.password(), server.url("backups"));
    expectTest(dialog, true, "smbd, the right password");
    EXPECT_EQ(QDir(server.sharePath() + "/backups/.tarvik.data").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList())
        << "the test left a store folder behind";
    typeAccount(dialog, server.user(), server.password() + "x", server.url("backups"));
    expectTest(dialog, false, "smbd, a wrong password");
    ASSERT_TRUE(server.stop());
    typeAccount(dialog, server.user(), server.password(), server.url("backups"));
    expectTest(dialog, false, "smbd down");
}


// Test probes and leaves no trace: a local folder that does not exist is
// refused with the reason and never made; one that exists is left as it was.
TEST_F(SetupDialogTest, TestMakesNothingAndRefusesALocalFolderThatDoesNotExist)
{
    writeNasLocalFolder(true);
    QTemporaryDir place;
    const QString missing = place.filePath("nonexistent/xyz");
    CMorluxSetupDlg dialog;
    dialog.show();
    choose(dialog, "1005");
    typeAccount(dialog, "", "", missing);
    ModalScript script;
    auto seen = script.run([&] { pressTest(dialog); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, text(setuptext::kTestFailed));
    EXPECT_TRUE(seen[0].detail.contains("does not exist")) << seen[0].detail.toStdString();
    EXPECT_FALSE(QFileInfo::exists(place.filePath("nonexistent"))) << "the test made the folder";

    const QString existing = place.filePath("backups");
    ASSERT_TRUE(QDir().mkpath(existing));
    typeAccount(dialog, "", "", existing);
    seen = script.run([&] { pressTest(dialog); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, text(setuptext::kTestPassed)) << seen[0].detail.toStdString();
    EXPECT_EQ(QDir(existing).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
        << "the test left something behind";
    EXPECT_TRUE(settingsValues().isEmpty());
}

// A path that is not a mount point of its own is a folder on this
// computer's disk: Test first says whether it exists, then asks whether the
// backups are to stay on this disk, No the default. Yes tests it as a local
// folder, No keeps the rules of a mounted share; Test saves neither answer.
TEST_F(SetupDialogTest, TestAsksBeforeTakingAFolderOnThisDiskAsTheStore)
{
    writeNasLocalFolder(false);
    QTemporaryDir place;
    const QString missing = place.filePath("gone/tarvik");
    const QString existing = place.filePath("backups");
    ASSERT_TRUE(QDir().mkpath(existing));
    struct Case {
        const char* what;
        QString path;
        QMessageBox::StandardButton answer;  // NoButton: no question
        const char* result;
        QString reason;
    };
    const Case cases[] = {
        {"a folder that does not exist", missing, QMessageBox::NoButton, setuptext::kTestFailed,
         "The folder " + missing + " does not exist; it is never made by the setup."},
        {"an existing folder, No", existing, QMessageBox::No, setuptext::kTestFailed, "not a mount point of its own"},
        {"an existing folder, Yes", existing, QMessageBox::Yes, setuptext::kTestPassed, ""},
    };
    for (const Case& c : cases) {
        CMorluxSetupDlg dialog;
        dialog.show();
        choose(dialog, "1005");
        typeAccount(dialog, "", "", c.path);
        ModalScript script;
        bool noIsTheDefault = false;
        script.then([&](QWidget* window) {
            auto* box = qobject_cast<QMessageBox*>(window);
            noIsTheDefault = box && box->defaultButton() == box->button(QMessageBox::No);
            if (box && box->button(c.answer))
                box->button(c.answer)->click();
        });
        const auto seen = script.run([&] { pressTest(dialog); });
        const bool asked = c.answer != QMessageBox::NoButton;
        ASSERT_EQ(seen.size(), asked ? 2u : 1u) << c.what;
        if (asked) {
            EXPECT_EQ(seen[0].icon, QMessageBox::Question) << c.what;
            EXPECT_EQ(seen[0].text, text(setuptext::kLocalFolderQuestion).arg(c.path)) << c.what;
            EXPECT_EQ(seen[0].detail, text(setuptext::kLocalFolderHint)) << c.what;
            EXPECT_TRUE(noIsTheDefault) << c.what;
        }
        EXPECT_EQ(seen.back().text, text(c.result)) << c.what << ": " << seen.back().detail.toStdString();
        EXPECT_TRUE(seen.back().detail.contains(c.reason)) << c.what << ": " << seen.back().detail.toStdString();
        EXPECT_FALSE(readNasLocalFolder()) << c.what << ": Test saved the answer";
        EXPECT_TRUE(settingsValues().isEmpty()) << c.what;
        EXPECT_FALSE(QFileInfo::exists(place.filePath("gone"))) << c.what << ": the folder was made";
        EXPECT_EQ(QDir(existing).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
            << c.what << ": the test left something behind";
    }

    // A mount point and a share location keep the rules of a share: no question.
    const QString mountPoint = QStringLiteral("/proc");
    ASSERT_TRUE(platform::isOwnMountPoint(mountPoint.toStdString()));
    for (const QString& path : {mountPoint, QStringLiteral("smb://127.0.0.1:1/share/tarvik")}) {
        CMorluxSetupDlg dialog;
        dialog.show();
        choose(dialog, "1005");
        typeAccount(dialog, "backup", "password", path);
        ModalScript script;
        const auto seen = script.run([&] { pressTest(dialog); });
        ASSERT_EQ(seen.size(), 1u) << path.toStdString();
        EXPECT_EQ(seen[0].text, text(setuptext::kTestFailed)) << path.toStdString();
    }
    EXPECT_FALSE(readNasLocalFolder());
}

// Every failure keeps the Part's message and says why under it.
TEST_F(SetupDialogTest, EveryFailureSaysWhyUnderTheMessage)
{
    QTemporaryDir place;
    QTcpServer closed;  // a port nobody listens on once it is closed
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString refusedHost = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    struct Case {
        const char* what;
        const char* radio;
        bool localFolder;
        QString user, password, host;
        QString reason;
    };
    const Case cases[] = {
        {"an empty access key", "1004", false, "", "secret", "s3.amazonaws.com", "AWS Access Key is empty"},
        {"an empty secret key", "1004", false, "AKID", "", "s3.amazonaws.com", "AWS Secret Key is empty"},
        {"an empty host", "1004", false, "AKID", "secret", "", "AWS Host is empty"},
        {"a host with blanks", "1004", false, "AKID", "secret", "not a host at all", "contains blanks"},
        {"a refused connection", "1004", false, "AKID", "secret", refusedHost, "could not be reached"},
        {"an empty NAS path", "1005", false, "backup", "secret", "", "NAS Network Path is empty"},
        {"a user name inside an SMB address", "1005", false, "", "secret", "smb://backup@filer/share",
         "must not carry a user name"},
        {"a relative path", "1005", false, "backup", "secret", "share/folder", "neither a share location"},
        {"a local folder that is missing", "1005", true, "", "", place.filePath("gone"), "does not exist"},
        {"a share location as a local folder", "1005", true, "backup", "secret", "smb://filer/share",
         "NAS_LOCAL_FOLDER is 1"},
    };
    for (const Case& c : cases) {
        writeNasLocalFolder(c.localFolder);
        CMorluxSetupDlg dialog;
        dialog.show();
        choose(dialog, c.radio);
        typeAccount(dialog, c.user, c.password, c.host);
        ModalScript script;
        const auto seen = script.run([&] { pressTest(dialog); });
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].text, text(setuptext::kTestFailed)) << c.what;
        EXPECT_TRUE(seen[0].detail.contains(c.reason)) << c.what << ": " << seen[0].detail.toStdString();
        EXPECT_FALSE(seen[0].detail.contains("secret")) << c.what << ": the reason shows the password";
    }
    writeNasLocalFolder(false);
}

// Takes connections and never answers, until it goes with the object or
// after the given time: a window that would wait for it for minutes fails
// the test instead of holding it.
class SilentServer {
public:
    explicit SilentServer(std::chrono::seconds lifetime)
        : peer_(std::make_unique<LoopbackListener>(LoopbackListener::Mode::Stall)),
          host_(peer_->port() > 0 ? QString::fromLatin1(peer_->hostSetting()) : QString()),
          ending_([this, lifetime] {
              std::unique_lock lock(mutex_);
              over_.wait_for(lock, lifetime, [this] { return done_; });
              peer_.reset();
          })
    {
    }
    ~SilentServer()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        over_.notify_all();
        ending_.join();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    QString host() const { return host_; }

private:
    std::unique_ptr<LoopbackListener> peer_;
    QString host_;
    std::mutex mutex_;
    std::condition_variable over_;
    bool done_ = false;
    std::thread ending_;
};

// A server that takes the connection and never answers: the window stays
// alive while Test and OK wait, Cancel stops them, and they give up with the
// reason when the time limit passes.
TEST_F(SetupDialogTest, AServerThatNeverAnswersNeitherFreezesTheWindowNorHoldsItForLong)
{
    EXPECT_EQ(StoreTask::kTimeLimit, std::chrono::seconds(30));
    const SilentServer silent(std::chrono::seconds(20));
    ASSERT_FALSE(silent.host().isEmpty());
    const QString host = silent.host();
    CMorluxSetupDlg dialog;
    dialog.show();
    typeAccount(dialog, "AKID", "secret", host);

    // Cancel: the window's events go on meanwhile.
    dialog.setStoreTimeLimit(std::chrono::seconds(60));
    for (const char* button : {"1024", "1"}) {
        int ticks = 0;
        bool busySeen = false;
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            ++ticks;
            busySeen = busySeen || dialog.isBusy();
        });
        heartbeat.start(50);
        QTimer::singleShot(1500, &dialog, [&] { control<QPushButton>(dialog, "2")->click(); });
        QElapsedTimer clock;
        clock.start();
        ModalScript script;
        const auto seen = script.run([&] { control<QPushButton>(dialog, button)->click(); });
        heartbeat.stop();
        EXPECT_LT(clock.elapsed(), 5000) << button << ": Cancel did not stop the wait";
        EXPECT_GT(ticks, 15) << button << ": the window's events stood still";
        EXPECT_TRUE(busySeen) << button;
        EXPECT_TRUE(seen.empty()) << button << ": " << seen.front().text.toStdString();
        EXPECT_TRUE(dialog.isVisible()) << button << ": Cancel closed the dialog while it stopped the work";
        EXPECT_FALSE(dialog.isBusy());
        EXPECT_TRUE(control<QPushButton>(dialog, "1024")->isEnabled());
    }

    // Given up with the reason.
    dialog.setStoreTimeLimit(std::chrono::milliseconds(1500));
    for (const char* button : {"1024", "1"}) {
        QElapsedTimer clock;
        clock.start();
        ModalScript script;
        const auto seen = script.run([&] { control<QPushButton>(dialog, button)->click(); });
        EXPECT_LT(clock.elapsed(), 10000) << button;
        ASSERT_EQ(seen.size(), 1u) << button;
        EXPECT_EQ(seen[0].text, text(setuptext::kTestFailed)) << button;
        EXPECT_EQ(seen[0].detail, "The store did not answer within 1 seconds.") << button;
    }
    EXPECT_TRUE(settingsValues().isEmpty()) << "a save that was given up wrote the settings";
    EXPECT_NE(dialog.result(), QDialog::Accepted);
}

// A save given up while the share still answers, slowly, goes no further:
// the person was told it failed, so nothing of it may stay.
TEST_F(SetupDialogTest, ASaveGivenUpWritesNothingWhenTheStoreAnswersLate)
{
    SmbServer server;
    SKIP_UNLESS_SMB(server);
    {
        CMorluxSetupDlg dialog;
        dialog.show();
        choose(dialog, "1005");
        typeAccount(dialog, server.user(), server.password(), server.url("backups"));
        // Shorter than any logon to the share: the save is given up at once.
        dialog.setStoreTimeLimit(std::chrono::milliseconds(1));
        ModalScript script;
        const auto seen = script.run([&] { control<QPushButton>(dialog, "1")->click(); });
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].detail, "The store did not answer within 1 seconds.");
        // The dialog waits for its given-up work when it goes.
    }
    EXPECT_TRUE(settingsValues().isEmpty()) << "a save that was given up wrote the settings later";
    EXPECT_TRUE(storeid::readStoreIdOrEmpty().isEmpty()) << "a save that was given up wrote a store id later";
}

// The pass phrase question: a Show box, and a wrong answer stands in the
// field again.
TEST_F(SetupDialogTest, ThePassPhraseQuestionShowsThePhraseOnRequestAndKeepsAWrongAnswer)
{
    const QString typed = "l1I|l1I| lI1";
    PassPhraseQuestion first(nullptr, std::nullopt);
    EXPECT_EQ(first.findChild<QLineEdit*>("passPhrase")->text(), "");
    PassPhraseQuestion again(nullptr, typed);
    again.show();
    auto* field = again.findChild<QLineEdit*>("passPhrase");
    auto* show = again.findChild<QCheckBox*>("passPhraseShow");
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(field->text(), typed);
    EXPECT_EQ(again.passPhrase(), typed);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
}

TEST_F(SetupDialogTest, CancelInTheProgressWindowStopsTransfersUntilTheNextDownload)
{
    RecoveryProgress progress(nullptr, 1000);
    ASSERT_NE(progress.dialog(), nullptr);
    progress.tick(100);
    EXPECT_FALSE(progress.isCancelled());
    EXPECT_FALSE(engineState().pause.load());
    progress.dialog()->cancel();
    progress.tick(100);
    EXPECT_TRUE(progress.isCancelled());
    EXPECT_TRUE(engineState().pause.load()) << "the stores' transfer loops would carry on";
    EXPECT_EQ(progress.dialog()->labelText(), text(setuptext::kProgressCancelled));
    engineState().pause = false;
}

// A recovery download runs off the window's thread: its progress updates
// wait in the window's queue while the download ends and asks for the window
// to go. An update runs the window's queue inside it once anything new was
// posted meanwhile (here: on every step of the bar), the removal among them,
// and must not be left holding a removed window.
TEST_F(SetupDialogTest, AProgressWindowFedFromAnotherThreadGoesSafelyBeforeItsQueuedUpdates)
{
    QWidget owner;
    owner.show();
    std::atomic<bool> made{false};
    std::atomic<bool> windowThreadWaits{false};
    std::atomic<bool> ticked{false};
    std::atomic<bool> ended{false};
    std::thread download([&] {
        {
            RecoveryProgress progress(&owner, 1000);
            made = true;
            while (!windowThreadWaits)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int i = 0; i < 10; ++i)
                progress.tick(50);
            ticked = true;
        }
        ended = true;
    });
    while (!made)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Freed memory is overwritten, so a window used after it went fails here
    // too, not only under the address sanitizer.
    mallopt(M_PERTURB, 0xa5);
    auto* bar = owner.findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    QObject::connect(bar, &QProgressBar::valueChanged, [] { QCoreApplication::postEvent(qApp, new QEvent(QEvent::User)); });
    windowThreadWaits = true;
    while (!ticked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The removal is asked for meanwhile, behind the queued updates.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    download.join();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    mallopt(M_PERTURB, 0);
    EXPECT_EQ(owner.findChild<QProgressDialog*>(), nullptr) << "the progress window stayed";
}

// What the program starts when its dialog closes.
struct Launch {
    uid_t user = 0;
    QString program;
    QStringList arguments;
};
std::vector<Launch> launches;
bool recordLaunch(uid_t user, const QString& program, const QStringList& arguments)
{
    launches.push_back({user, program, arguments});
    return true;
}

class CancelledSetupApp : public CMorluxSetupApp {};

TEST_F(SetupDialogTest, CancelStillStartsTheTrayAsTheDesktopUser)
{
    launches.clear();
    QTemporaryDir runtime;  // the instance lock of this test alone
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    traylaunch::setLauncher(&recordLaunch);
    qputenv("PKEXEC_UID", "1234");
    QTimer::singleShot(50, [] {
        if (auto* dialog = qobject_cast<CMorluxSetupDlg*>(QApplication::activeModalWidget()))
            control<QPushButton>(*dialog, "2")->click();
    });
    CancelledSetupApp app;
    EXPECT_FALSE(app.InitInstance());
    qunsetenv("PKEXEC_UID");
    qputenv("XDG_RUNTIME_DIR", previousRuntime);
    traylaunch::setLauncher(nullptr);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].user, 1234u);
    EXPECT_EQ(launches[0].program, MORLUX_TRAY_PATH) << "not the build tree's tray";
    EXPECT_EQ(launches[0].arguments, QStringList{trayLaunchArgument()});
    EXPECT_TRUE(settingsValues().isEmpty()) << "Cancel saved something";

    // Whose desktop it is.
    struct Case {
        QStringList environment;
        uid_t want;
    };
    const Case cases[] = {{{"PKEXEC_UID=1000", "SUDO_UID=1001"}, 1000},
                          {{"SUDO_UID=1001"}, 1001},
                          {{"PKEXEC_UID=nobody"}, 0},
                          {{}, 0}};
    for (const Case& c : cases) {
        QProcessEnvironment environment;
        for (const QString& entry : c.environment)
            environment.insert(entry.section('=', 0, 0), entry.section('=', 1));
        EXPECT_EQ(traylaunch::desktopUser(environment, 0), c.want) << c.environment.join(' ').toStdString();
    }
}

}  // namespace

#include "setup_dialog_test.moc"
