#pragma once

#include "shellkit/ShellSite.h"

#include <QStringList>
#include <QTextStream>

#include <deque>

// The host's site on a terminal: messages and progress go to the error
// stream, questions are answered from the command line's answers in order
// (then the box's default, or its cancel button when it has no default).
// An answer the next question has no button for is a usage error: that
// question and every later one is cancelled, or left unanswered when it has
// no cancel button, and so is the running operation. Standing answers
// (--overwrite) only answer the questions that offer them.
class TerminalSite : public platform::IShellSite {
public:
    explicit TerminalSite(QStringList answers = {}, QStringList standingAnswers = {});

    platform::WindowHandle ownerWindow() override { return 0; }
    void browseInto(CNSEFolder& folder) override;
    void refreshView(CNSEFolder& folder) override;
    void notifyChange(platform::ChangeEvent event, const QByteArray& idList) override;
    void showMessageBox(const platform::MessageBoxView& view, platform::IMessageBoxController& controller) override;
    std::unique_ptr<platform::IProgressDialog> createProgressDialog() override;
    bool openWithDefaultApplication(const QString& path) override;
    QString typeNameOf(const QString& path) override;
    platform::IconLocation iconOf(const QString& path) override;
    bool setClipboard(std::shared_ptr<platform::DataObject> data) override;

    std::shared_ptr<platform::DataObject> clipboard() const { return clipboard_; }

    // From here on an interrupt, terminate, hang-up or quit signal cancels
    // the running operation (as the progress window's Cancel does) instead of
    // killing the host, so a restore still resumes the service and leaves no
    // half-replaced file.
    static void cancelOnInterrupt();
    static bool wasInterrupted();
    // An --answer named a button that the question did not have.
    bool hadUnknownAnswer() const { return unknownAnswer_; }

private:
    std::deque<QString> answers_;
    QStringList standingAnswers_;
    bool unknownAnswer_ = false;
    std::shared_ptr<platform::DataObject> clipboard_;
};
