/*
 * Builds the setup dialog and runs its store work on another thread. The fields are copied into a
 * StoreSettings record that the work captures by value, so it reads no widget. Test probes a store
 * with that record; OK gives it to SetupSaver, which asks back through the ISetupQuestions
 * methods, and onWindowThread carries each question to the window's thread and the answer back.
 * task_ marks the running work and turns Cancel into a stop; work that was given up moves to
 * givenUp_ until the dialog is destroyed.
 */
#include "setup/CMorluxSetupDlg.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "platform/UserProgramStart.h"
#include "setup/AccountCheck.h"
#include "setup/PassPhraseDialogs.h"
#include "setup/ProgramMessages.h"
#include "setup/SetupTexts.h"
#include "setup/TrayLauncher.h"
#include "storage/IStore.h"
#include "storage/StoreFactory.h"
#include "tray/TrayIconImage.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <unistd.h>

namespace {

QString text(const char* value) { return QString::fromLatin1(value); }

QString simplified(const QString& value) { return value.simplified(); }

// Gives the dialog's message boxes one title and one object name. It must run on the window's
// thread; store work reaches it through onWindowThread.
QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                    const QString& detail = QString())
{
    return showProgramMessage(parent, QString::fromLatin1(setuptext::kProgramName), QStringLiteral("setupMessage"),
                              icon, text, buttons, defaultButton, detail);
}

// Returns the widget with its own type, so that creating, naming and assigning fit in one
// expression.
template <typename Widget>
Widget* named(Widget* widget, const char* id)
{
    widget->setObjectName(QString::fromLatin1(id));
    return widget;
}

// The settings as saved; a fresh record when there are none.
StoreSettings savedSettings()
{
    StoreSettings settings;
    try {
        settings.readStoreSettings();
    } catch (const MorluxException&) {
        // Replaced as a whole, so that nothing a failed read had already filled in is kept.
        settings = StoreSettings();
    }
    return settings;
}

}  // namespace

CMorluxSetupDlg::CMorluxSetupDlg(QWidget* parent) : QDialog(parent)
{
    // This has to come first: the methods below write to widgets that build creates.
    build();
    s3Radio_->setChecked(true);
    StoreSettings settings;
    try {
        settings.readStoreSettings();
    } catch (const MorluxException&) {
        // No settings yet (or a bad type): empty S3 settings.
        settings = StoreSettings();
        showS3Labels();
        showS3Values(settings);
        return;
    }
    if (settings.storeType == QLatin1String("NAS")) {
        // The two radio buttons share a parent and exclude each other, so this also unchecks S3.
        // setChecked emits no clicked signal, so the labels and values are set by hand.
        nasRadio_->setChecked(true);
        showNasLabels();
        showNasValues(settings);
    } else {
        s3Radio_->setChecked(true);
        showS3Labels();
        showS3Values(settings);
    }
}

// runStoreTask moves each task that did not finish into givenUp_, so emptying it covers the work
// that can outlast its call.
CMorluxSetupDlg::~CMorluxSetupDlg()
{
    // Their threads may still use this dialog: they end first.
    givenUp_.clear();
}

void CMorluxSetupDlg::build()
{
    setObjectName(QStringLiteral("102"));
    setWindowTitle(text(setuptext::kCaption));
    setWindowIcon(trayIconImage());
    nasRadio_ = named(new QRadioButton(text(setuptext::kNasRadio), this), "1005");
    s3Radio_ = named(new QRadioButton(text(setuptext::kS3Radio), this), "1004");
    auto* group = new QGroupBox(text(setuptext::kAccountGroup), this);
    group->setObjectName(QStringLiteral("accountGroup"));

    const auto makeLabel = [group](const char* id) {
        auto* label = named(new QLabel(group), id);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return label;
    };
    userLabel_ = makeLabel("1012");
    passwordLabel_ = makeLabel("1011");
    hostLabel_ = makeLabel("1010");
    registerLabel_ = makeLabel("1016");
    userEdit_ = named(new QLineEdit(group), "1007");
    passwordEdit_ = named(new QLineEdit(group), "1008");
    passwordEdit_->setEchoMode(QLineEdit::Password);
    hostEdit_ = named(new QLineEdit(group), "1009");
    example_ = named(new QLabel(group), "1002");
    example_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    example_->hide();
    link_ = named(new QLabel(group), "1018");
    const QString address = text(setuptext::kSignUpAddress);
    // The address is escaped because it goes into HTML; arg puts it in both places marked %1, the
    // target and the visible text.
    link_->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(address.toHtmlEscaped()));
    link_->setTextFormat(Qt::RichText);
    link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link_->setFocusPolicy(Qt::StrongFocus);
    // QLabel opens no links itself unless told to, so a click arrives here and openSignUpLink can
    // check the address first.
    connect(link_, &QLabel::linkActivated, this, &CMorluxSetupDlg::openSignUpLink);

    // The label column is as wide as the widest label of either type, so
    // switching never moves the fields.
    int labelWidth = 0;
    for (const char* label : {setuptext::kS3User, setuptext::kS3Secret, setuptext::kS3Host, setuptext::kNasUser,
                              setuptext::kNasPassword, setuptext::kNasPath, setuptext::kRegister})
        labelWidth = std::max(labelWidth, userLabel_->fontMetrics().horizontalAdvance(text(label)));
    for (QLabel* label : {userLabel_, passwordLabel_, hostLabel_, registerLabel_})
        label->setMinimumWidth(labelWidth + 4);
    for (QLineEdit* edit : {userEdit_, passwordEdit_, hostEdit_})
        edit->setMinimumWidth(320);

    auto* grid = new QGridLayout(group);
    grid->addWidget(userLabel_, 0, 0);
    grid->addWidget(userEdit_, 0, 1);
    grid->addWidget(passwordLabel_, 1, 0);
    grid->addWidget(passwordEdit_, 1, 1);
    grid->addWidget(hostLabel_, 2, 0);
    grid->addWidget(hostEdit_, 2, 1);
    grid->addWidget(example_, 3, 1);
    grid->addWidget(registerLabel_, 4, 0);
    grid->addWidget(link_, 4, 1);
    grid->setColumnStretch(1, 1);
    example_->setMinimumHeight(example_->fontMetrics().height());

    testButton_ = named(new QPushButton(text(setuptext::kTest), this), "1024");
    okButton_ = named(new QPushButton(text(setuptext::kOk), this), "1");
    cancelButton_ = named(new QPushButton(text(setuptext::kCancel), this), "2");
    // Enter presses OK. Buttons in a dialog are autoDefault unless switched off, and Test or
    // Cancel would then take Enter over when focused.
    okButton_->setDefault(true);
    okButton_->setAutoDefault(true);
    testButton_->setAutoDefault(false);
    cancelButton_->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(testButton_);
    buttons->addStretch(1);
    buttons->addWidget(okButton_);
    buttons->addWidget(cancelButton_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(nasRadio_);
    layout->addWidget(s3Radio_);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // The window follows the layout's size hint: it adapts when the example or the link is shown
    // or hidden, and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // clicked also fires for the type already chosen, so clicking it again puts the saved values
    // back over what was typed.
    connect(nasRadio_, &QRadioButton::clicked, this, &CMorluxSetupDlg::onNasClicked);
    connect(s3Radio_, &QRadioButton::clicked, this, &CMorluxSetupDlg::onS3Clicked);
    connect(testButton_, &QPushButton::clicked, this, &CMorluxSetupDlg::testAccount);
    connect(okButton_, &QPushButton::clicked, this, &CMorluxSetupDlg::accept);
    connect(cancelButton_, &QPushButton::clicked, this, &CMorluxSetupDlg::reject);

    // Each call puts its second widget right after its first, so the pairs must stay chained in
    // this order.
    setTabOrder(nasRadio_, s3Radio_);
    setTabOrder(s3Radio_, userEdit_);
    setTabOrder(userEdit_, passwordEdit_);
    setTabOrder(passwordEdit_, hostEdit_);
    setTabOrder(hostEdit_, link_);
    setTabOrder(link_, testButton_);
    setTabOrder(testButton_, okButton_);
    setTabOrder(okButton_, cancelButton_);
}

// Both types share these labels, so this must undo what showNasLabels did: the example goes and
// the sign-up link comes back.
void CMorluxSetupDlg::showS3Labels()
{
    userLabel_->setText(text(setuptext::kS3User));
    passwordLabel_->setText(text(setuptext::kS3Secret));
    hostLabel_->setText(text(setuptext::kS3Host));
    example_->setText(QString());
    example_->hide();
    registerLabel_->setText(text(setuptext::kRegister));
    link_->show();
}

void CMorluxSetupDlg::showNasLabels()
{
    userLabel_->setText(text(setuptext::kNasUser));
    passwordLabel_->setText(text(setuptext::kNasPassword));
    hostLabel_->setText(text(setuptext::kNasPath));
    example_->setText(text(setuptext::kNasExample));
    example_->show();
    registerLabel_->setText(QString());
    link_->hide();
}

void CMorluxSetupDlg::showS3Values(const StoreSettings& settings)
{
    userEdit_->setText(settings.s3User);
    passwordEdit_->setText(settings.s3Secret);
    // The default host is filled in as ordinary text, so Test and OK read it back as if it had
    // been typed.
    hostEdit_->setText(settings.s3Host.isEmpty() ? text(settings::kDefaultS3Host) : settings.s3Host);
}

void CMorluxSetupDlg::showNasValues(const StoreSettings& settings)
{
    userEdit_->setText(settings.nasUser);
    passwordEdit_->setText(settings.nasPassword);
    hostEdit_->setText(settings.nasHost);
}

void CMorluxSetupDlg::onNasClicked()
{
    showNasLabels();
    showNasValues(savedSettings());
}

void CMorluxSetupDlg::onS3Clicked()
{
    showS3Labels();
    showS3Values(savedSettings());
}

bool CMorluxSetupDlg::readDialogSettings(StoreSettings& settings) const
{
    // For example, "  jane   doe " becomes "jane doe".
    const QString user = simplified(userEdit_->text());
    // A password may begin, end or be made of blanks: it is taken as typed.
    const QString password = passwordEdit_->text();
    const QString host = simplified(hostEdit_->text());
    // The constructor checks one of the two buttons and they exclude each other, so S3 unchecked
    // means NAS.
    if (s3Radio_->isChecked()) {
        settings.storeType = QStringLiteral("S3");
        settings.s3User = user;
        settings.s3Secret = password;
        settings.s3Host = host;
    } else {
        settings.storeType = QStringLiteral("NAS");
        settings.nasUser = user;
        settings.nasPassword = password;
        settings.nasHost = host;
    }
    return true;
}

void CMorluxSetupDlg::setBusy(bool busy)
{
    // Cancel stays: it stops the work.
    for (QWidget* widget : std::initializer_list<QWidget*>{nasRadio_, s3Radio_, userEdit_, passwordEdit_, hostEdit_,
                                                           testButton_, okButton_})
        widget->setEnabled(!busy);
    // Override cursors are stacked: each setBusy(true) needs its own setBusy(false), or the wait
    // cursor stays on the whole program.
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

// Returns when the work is done, cancelled or timed out. The window handles events meanwhile, so
// reject can run in the middle of this call; that is why task_ is set before run and cleared after
// it.
StoreTask::Outcome CMorluxSetupDlg::runStoreTask(std::function<void()> work)
{
    auto task = std::make_unique<StoreTask>(timeLimit_);
    task_ = task.get();
    setBusy(true);
    const StoreTask::Outcome outcome = task->run(std::move(work));
    setBusy(false);
    task_ = nullptr;
    // Work that is done needs its task no longer. Otherwise the work may still be running, and
    // destroying the task here would make the window wait for a silent store.
    if (outcome != StoreTask::Outcome::Done)
        givenUp_.push_back(std::move(task));
    return outcome;
}

QString CMorluxSetupDlg::noAnswerText() const
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit_).count();
    // The cast cuts off fractions: 2500 ms reads as 2 seconds, and 500 ms would read as 0, so the
    // text says at least 1.
    return text(setuptext::kNoAnswer).arg(std::max<long long>(1, seconds));
}

void CMorluxSetupDlg::testAccount()
{
    StoreSettings settings;
    readDialogSettings(settings);
    struct Result {
        bool passed = false;
        QString reason;
    };
    // Shared with the work, which may outlive this call when it is given up.
    const auto result = std::make_shared<Result>();
    engineState().pause = false;
    // The dialog outlives the work: a work given up is joined when it goes.
    const StoreTask::Outcome outcome = runStoreTask([this, settings, result] {
        try {
            // This too belongs in the work: the folder test can block on a mounted share that does
            // not answer.
            result->reason = accountcheck::problemOf(settings);
            if (!result->reason.isEmpty())
                return;
            // The answer counts for this test only; OK asks again and saves it.
            const bool localFolder = accountcheck::asksForLocalFolder(settings) && askLocalFolder(settings.nasHost);
            // A throw-away id: the test leaves nothing behind and saves nothing.
            const std::shared_ptr<IStore> store = accountcheck::storeFor(settings, newStoreId(), localFolder);
            // Without a store, passed stays false and the reason is looked up as for a failed
            // probe.
            if (store)
                result->passed = store->probe();
            // The store's note is kept per thread, so it must be read here in the work, not after
            // runStoreTask has returned.
            if (!result->passed)
                result->reason = accountcheck::probeFailure();
        } catch (...) {
            ServiceLog::instance().write("CMorluxSetupDlg::testAccount failed");
            result->passed = false;
        }
    });
    // result is read only when the outcome is Done, because work given up may still be writing to
    // it. The Cancelled and TimedOut tests therefore come first.
    if (outcome == StoreTask::Outcome::Cancelled)
        return;
    if (outcome == StoreTask::Outcome::TimedOut)
        message(this, QMessageBox::Warning, text(setuptext::kTestFailed), QMessageBox::Ok, QMessageBox::NoButton,
                noAnswerText());
    else if (result->passed)
        message(this, QMessageBox::Information, text(setuptext::kTestPassed));
    else
        message(this, QMessageBox::Warning, text(setuptext::kTestFailed), QMessageBox::Ok, QMessageBox::NoButton,
                result->reason);
}

void CMorluxSetupDlg::openSignUpLink(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        ServiceLog::instance().write("Not opened, not a web address: " + address.left(200));
        return;
    }
    // Running as root for someone's desktop, the browser is that user's,
    // never one running as root.
    const uid_t desktop = traylaunch::desktopUser(QProcessEnvironment::systemEnvironment(), ::geteuid());
    if (desktop != ::geteuid()) {
        // FullyEncoded turns blanks and non-ASCII characters into plain ASCII, so the address is
        // passed on as one simple argument.
        if (!platform::startDetachedAsUser(desktop, "/usr/bin/xdg-open", {url.toString(QUrl::FullyEncoded).toStdString()}))
            ServiceLog::instance().write("The sign-up address could not be opened.");
        return;
    }
    QDesktopServices::openUrl(url);
}

void CMorluxSetupDlg::accept()
{
    // A second run would overwrite task_, and Cancel could no longer reach the first one.
    if (task_)
        return;
    StoreSettings settings;
    readDialogSettings(settings);
    struct Result {
        bool saved = false;
        bool threw = false;
    };
    // Shared with the work, which may outlive this call when it is given up.
    ISetupQuestions& questions = *this;
    // ISetupQuestions is a private base, so the conversion to questions is made inside this class;
    // make_shared could not do it. The saver is shared because it is asked for more results after
    // the work.
    const auto saver = std::make_shared<SetupSaver>(questions, this);
    const auto result = std::make_shared<Result>();
    const StoreTask::Outcome outcome = runStoreTask([settings, saver, result] {
        try {
            result->saved = saver->confirmSetup(settings);
        } catch (...) {
            ServiceLog::instance().write("CMorluxSetupDlg: the save failed with an exception");
            // Kept apart from saved: an exception gets its own message below, while a plain false
            // just leaves the dialog open.
            result->threw = true;
        }
    });
    if (outcome == StoreTask::Outcome::Cancelled)
        return;
    if (outcome == StoreTask::Outcome::TimedOut) {
        showError(text(setuptext::kTestFailed), noAnswerText());
        return;
    }
    if (result->threw) {
        showError(text(setuptext::kNotRestored), QString());
        return;
    }
    if (!result->saved)
        return;
    if (saver->madeNewPassPhrase()) {
        try {
            PassPhraseNotice notice(this, readDataPassPhrase());
            notice.exec();
        } catch (const MorluxException& e) {
            // The save already stands, so a pass phrase that cannot be shown is only logged and
            // the dialog still closes.
            ServiceLog::instance().write("The pass phrase cannot be shown: " + e.message());
        }
    }
    message(this, QMessageBox::Information,
            text(saver->protectsFolders() ? setuptext::kSavedWithFolders : setuptext::kSaved));
    // This base call is what closes the dialog; the returns above keep it open. Without the class
    // name it would call this override again.
    QDialog::accept();
}

void CMorluxSetupDlg::reject()
{
    // runStoreTask is still waiting further down the stack. This press only ends that wait;
    // closing the dialog takes another one.
    if (task_) {
        task_->cancel();
        return;
    }
    QDialog::reject();
}

template <typename Result>
Result CMorluxSetupDlg::onWindowThread(const std::function<Result()>& call, Result ifGivenUp)
{
    // A blocking queued call to the thread it is made from would wait for itself forever, so the
    // call is made directly.
    if (QThread::currentThread() == thread())
        return call();
    // The test is used twice: here, and again on the window's thread, because the work can be
    // given up while the call is queued. Without the second test a question could open for work
    // nobody waits for.
    const std::function<bool()> givenUp = StoreTask::givenUpTest();
    if (givenUp())
        return ifGivenUp;
    StoreTask::UserWait wait;
    // Starting with ifGivenUp supplies the answer when the queued call is skipped. The lambda can
    // write to this local by reference because the blocking connection holds this thread until the
    // lambda has ended.
    Result result = ifGivenUp;
    QMetaObject::invokeMethod(this, [&] {
        if (!givenUp())
            result = call();
    }, Qt::BlockingQueuedConnection);
    return result;
}

void CMorluxSetupDlg::showError(const QString& error, const QString& detail)
{
    // The bool means nothing; it is there because onWindowThread has to hold a result, which void
    // cannot be.
    onWindowThread<bool>([&] {
        message(this, QMessageBox::Critical, error, QMessageBox::Ok, QMessageBox::NoButton, detail);
        return true;
    }, false);
}

ISetupQuestions::Answer CMorluxSetupDlg::askRecover()
{
    // Anything but Yes or No becomes Cancel, as does a question dropped because the work was given
    // up. Cancel is also the default button, so Enter alone chooses neither of the others.
    return onWindowThread<Answer>([this] {
        switch (message(this, QMessageBox::Question, text(setuptext::kRecoverQuestion),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel)) {
        case QMessageBox::Yes:
            return Answer::Yes;
        case QMessageBox::No:
            return Answer::No;
        default:
            return Answer::Cancel;
        }
    }, Answer::Cancel);
}

bool CMorluxSetupDlg::askLeaveStore()
{
    // Only a clear Yes gives true; Cancel and work given up both count as a refusal.
    return onWindowThread<bool>([this] {
        return message(this, QMessageBox::Question, text(setuptext::kLeaveStoreQuestion),
                       QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) == QMessageBox::Yes;
    }, false);
}

bool CMorluxSetupDlg::askLocalFolder(const QString& folder)
{
    // testAccount asks this from its work, so it has to change threads. No is the default button
    // and also the answer for work given up.
    return onWindowThread<bool>([&] {
        return message(this, QMessageBox::Question, text(setuptext::kLocalFolderQuestion).arg(folder),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                       text(setuptext::kLocalFolderHint)) == QMessageBox::Yes;
    }, false);
}

std::optional<QString> CMorluxSetupDlg::askPassPhrase(const std::optional<QString>& wrongAnswer)
{
    // nullopt tells the caller that the question was dismissed or the work given up, which an
    // empty string could not. The lambda names its return type because nullopt and a QString do
    // not deduce to one type.
    return onWindowThread<std::optional<QString>>([&]() -> std::optional<QString> {
        PassPhraseQuestion question(this, wrongAnswer);
        if (question.exec() != QDialog::Accepted)
            return std::nullopt;
        return question.passPhrase();
    }, std::nullopt);
}
