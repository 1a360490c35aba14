#include "restore_browser/host/TerminalSite.h"

#include "platform/shellkit/NSEItem.h"

#include <QMimeDatabase>
#include <QProcess>

#include <csignal>
#include <cstdio>

using namespace platform;

namespace {

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

volatile std::sig_atomic_t interrupted = 0;

void noteInterrupt(int) { interrupted = 1; }

QString plainCaption(QString caption) { return caption.remove('&'); }

class TerminalProgress : public IProgressDialog {
public:
    HRESULT start(WindowHandle, uint32_t) override { return S_OK; }
    HRESULT stop() override
    {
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
    HRESULT setLine(int line, const QString& text, bool) override
    {
        err() << (line == 2 ? "\r" : "\n") << text << Qt::flush;
        return S_OK;
    }
    HRESULT setProgress64(uint64_t, uint64_t) override { return S_OK; }
    HRESULT resetTimer() override { return S_OK; }
    bool hasUserCancelled() override { return interrupted != 0; }
};

}  // namespace

void TerminalSite::cancelOnInterrupt()
{
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

TerminalSite::TerminalSite(QStringList answers) : answers_(answers.begin(), answers.end()) {}

void TerminalSite::browseInto(CNSEFolder& folder) { err() << "browse: " << folder.GetName() << Qt::endl; }

void TerminalSite::refreshView(CNSEFolder& folder) { err() << "refresh: " << folder.GetName() << Qt::endl; }

void TerminalSite::notifyChange(ChangeEvent event, const QByteArray& idList)
{
    err() << "change 0x" << QString::number(event, 16) << ' ' << idList.toHex() << Qt::endl;
}

void TerminalSite::showMessageBox(const MessageBoxView& view, IMessageBoxController& controller)
{
    err() << view.title << ": " << view.text << Qt::endl;
    QStringList captions;
    for (const MessageBoxButton& button : view.buttons)
        captions << plainCaption(button.caption);
    err() << "[" << captions.join("] [") << "]" << Qt::endl;
    while (!answers_.empty() && !controller.isEnded()) {
        const QString answer = answers_.front();
        answers_.pop_front();
        for (const MessageBoxButton& button : view.buttons) {
            if (plainCaption(button.caption).compare(answer, Qt::CaseInsensitive) == 0)
                controller.click(button.commandId);
        }
    }
    if (!controller.isEnded())
        controller.pressEnter(-1);
    if (!controller.isEnded())
        controller.pressEscape();
}

std::unique_ptr<IProgressDialog> TerminalSite::createProgressDialog() { return std::make_unique<TerminalProgress>(); }

bool TerminalSite::openWithDefaultApplication(const QString& path)
{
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
