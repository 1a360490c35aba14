/*
 * Lets shell folders run on a terminal: questions, progress and notices are written to stderr, and
 * questions are answered by clicking buttons through the controller. A single flag, set by the
 * signal handler or by an answer that fits no button, is what progress objects report as a cancel.
 * Nothing here clears it, so one interrupt cancels the rest of the run.
 */
#include "restore_browser/host/TerminalSite.h"

#include "shellkit/NSEItem.h"

#include <QMimeDatabase>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace platform;

namespace {

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

// A sig_atomic_t, because the handler may write it between any two steps of the program.
volatile std::sig_atomic_t interrupted = 0;

void noteInterrupt(int) { interrupted = 1; }

// Drops the keyboard markers so that captions can be compared with typed answers: "&Yes" becomes
// "Yes".
QString plainCaption(QString caption) { return caption.remove('&'); }

class TerminalProgress : public IProgressDialog {
public:
    HRESULT start(WindowHandle, uint32_t) override { return S_OK; }
    HRESULT stop() override
    {
        // Ends the line that setLine left open, so later text starts on its own line.
        if (onTerminal_)
            err() << Qt::endl;
        return S_OK;
    }
    HRESULT setTitle(const QString& title) override
    {
        err() << title << Qt::endl;
        return S_OK;
    }
    HRESULT setAnimation(int) override { return S_OK; }
    HRESULT setCancelMessage(const QString&) override { return S_OK; }
    // On a terminal the progress line is rewritten in place; a log file or
    // pipe gets one line per update.
    HRESULT setLine(int line, const QString& text, bool) override
    {
        if (!onTerminal_)
            err() << text << "\n" << Qt::flush;
        else
            err() << (line == 2 ? "\r" : "\n") << text << Qt::flush;
        return S_OK;
    }
    HRESULT setProgress64(uint64_t, uint64_t) override { return S_OK; }
    HRESULT resetTimer() override { return S_OK; }
    bool hasUserCancelled() override { return interrupted != 0; }

private:
    const bool onTerminal_ = ::isatty(STDERR_FILENO) == 1;
};

}  // namespace

void TerminalSite::cancelOnInterrupt()
{
    // No SA_RESTART is set, so a blocking system call may end with EINTR when a signal arrives.
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(signal, &action, nullptr);
}

bool TerminalSite::wasInterrupted() { return interrupted != 0; }

TerminalSite::TerminalSite(QStringList answers, QStringList standingAnswers)
    : answers_(answers.begin(), answers.end()), standingAnswers_(std::move(standingAnswers))
{
}

void TerminalSite::browseInto(CNSEFolder& folder) { err() << "browse: " << folder.GetName() << Qt::endl; }

// A terminal shows no view to refresh.
void TerminalSite::refreshView(CNSEFolder&) {}

void TerminalSite::notifyChange(ChangeEvent, const QByteArray&) {}

void TerminalSite::showMessageBox(const MessageBoxView& view, IMessageBoxController& controller)
{
    err() << view.title << ": " << view.text << Qt::endl;
    QStringList captions;
    for (const MessageBoxButton& button : view.buttons)
        captions << plainCaption(button.caption);
    err() << "[" << captions.join("] [") << "]" << Qt::endl;
    auto click = [&](const QString& answer) {
        for (const MessageBoxButton& button : view.buttons) {
            if (plainCaption(button.caption).compare(answer, Qt::CaseInsensitive) == 0) {
                controller.click(button.commandId);
                return true;
            }
        }
        return false;
    };
    // Standing answers are not used up, and the first one that names a button wins.
    for (const QString& answer : standingAnswers_) {
        if (click(answer))
            break;
    }
    // An answer is taken from the queue only while the box is still open, so a question settled by
    // a standing answer leaves the queue alone.
    if (!controller.isEnded() && !answers_.empty() && !unknownAnswer_) {
        const QString answer = answers_.front();
        answers_.pop_front();
        if (!click(answer)) {
            err() << "--answer " << answer << ": this question has no such button" << Qt::endl;
            unknownAnswer_ = true;
            interrupted = 1;
        }
    }
    // After a wrong answer no default speaks for the user: the question is
    // cancelled, or left unanswered when it has no cancel button (an
    // overwrite question's default would replace the file).
    if (!controller.isEnded() && !unknownAnswer_)
        controller.pressEnter(-1);
    // Still open here means that Enter did not end the box or that an answer was wrong.
    if (!controller.isEnded())
        controller.pressEscape();
}

std::unique_ptr<IProgressDialog> TerminalSite::createProgressDialog() { return std::make_unique<TerminalProgress>(); }

bool TerminalSite::openWithDefaultApplication(const QString& path)
{
    // True means xdg-open was started, not that it showed the file.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {path});
}

QString TerminalSite::typeNameOf(const QString& path)
{
    return QMimeDatabase().mimeTypeForFile(path).comment();
}

IconLocation TerminalSite::iconOf(const QString& path)
{
    return IconLocation{IconLocation::Kind::Theme, QMimeDatabase().mimeTypeForFile(path).iconName(), 0};
}

bool TerminalSite::setClipboard(std::shared_ptr<DataObject> data)
{
    clipboard_ = std::move(data);
    return true;
}
