#pragma once

#include "foundation/Settings.h"
#include "setup/SetupSaver.h"
#include "setup/StoreTask.h"

#include <QDialog>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class IStore;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// The setup dialog: where the backups go (an S3 account or a NAS share),
// the account's access data, the Test button and OK, which saves through
// SetupSaver. Its controls carry their resource ids as object names
// ("1005", "1004", "1007"...). Switching the store type shows the saved
// values of that type again, not what was typed. Test and OK talk to the
// store off the window's thread (StoreTask): the window stays alive, Cancel
// stops them, and a store that does not answer is given up with the reason.
class CMorluxSetupDlg : public QDialog, private ISetupQuestions {
    Q_OBJECT
public:
    explicit CMorluxSetupDlg(QWidget* parent = nullptr);
    ~CMorluxSetupDlg() override;

    void showS3Labels();
    void showNasLabels();
    void showS3Values(const StoreSettings& settings);
    void showNasValues(const StoreSettings& settings);
    // The dialog into the record: the user and host fields without blanks
    // at the ends and with inner runs of blanks made one; the password as
    // typed. The other type's values stay as they are. Always true.
    bool readDialogSettings(StoreSettings& settings) const;
    // The Test button: probes the typed account under a throw-away store id.
    void testAccount();
    // The sign-up link: only http and https addresses are opened, in the
    // desktop user's browser.
    void openSignUpLink(const QString& address);

    // OK: saves (and may recover); closes only when the save succeeded.
    void accept() override;
    // Cancel or the close box: while Test or OK runs, stops it and keeps the
    // dialog open.
    void reject() override;
    // How long a store may stay silent before Test or OK gives it up.
    void setStoreTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
    bool isBusy() const { return task_ != nullptr; }

private:
    void build();
    void onNasClicked();
    void onS3Clicked();
    void setBusy(bool busy);
    StoreTask::Outcome runStoreTask(std::function<void()> work);
    QString noAnswerText() const;
    // The call on the window's thread, waited for; what the store work
    // asks after it was given up is answered with ifGivenUp.
    template <typename Result>
    Result onWindowThread(const std::function<Result()>& call, Result ifGivenUp);

    // ISetupQuestions
    void showError(const QString& text, const QString& detail) override;
    Answer askRecover() override;
    bool askLeaveStore() override;
    bool askLocalFolder(const QString& folder) override;
    std::optional<QString> askPassPhrase(const std::optional<QString>& wrongAnswer) override;

    QRadioButton* nasRadio_ = nullptr;
    QRadioButton* s3Radio_ = nullptr;
    QLabel* userLabel_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLabel* hostLabel_ = nullptr;
    QLabel* example_ = nullptr;
    QLabel* registerLabel_ = nullptr;
    QLabel* link_ = nullptr;
    QLineEdit* userEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QLineEdit* hostEdit_ = nullptr;
    QPushButton* testButton_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    std::chrono::milliseconds timeLimit_ = StoreTask::kTimeLimit;
    StoreTask* task_ = nullptr;  // the one running now
    // Given up but maybe not ended yet: joined when the dialog goes.
    std::vector<std::unique_ptr<StoreTask>> givenUp_;
};
