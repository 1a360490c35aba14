/*
 * Wraps the host's progress dialog, collecting start flags until Show passes them on and stopping
 * the dialog on destruction.
 */
#include "restore_browser/CSHProgressWnd.h"

using namespace platform;

CSHProgressWnd::CSHProgressWnd(IShellSite* site)
{
    // Without a site no dialog is made, and created() stays false.
    if (site)
        dialog_ = site->createProgressDialog();
}

CSHProgressWnd::~CSHProgressWnd()
{
    // A dialog whose start failed is not stopped.
    if (dialog_ && started_)
        dialog_->stop();
}

void CSHProgressWnd::SetCalculateTime(bool calculate)
{
    // Clears both time flags first, so exactly one of them is set afterwards.
    flags_ &= ~(PROGDLG_AUTOTIME | PROGDLG_NOTIME);
    flags_ |= calculate ? PROGDLG_AUTOTIME : PROGDLG_NOTIME;
}

void CSHProgressWnd::SetAllowMinimize(bool allow)
{
    // The flag is a prohibition, so allowing means clearing it.
    flags_ = allow ? (flags_ & ~PROGDLG_NOMINIMIZE) : (flags_ | PROGDLG_NOMINIMIZE);
}

void CSHProgressWnd::SetShowProgressBar(bool show)
{
    flags_ = show ? (flags_ & ~PROGDLG_NOPROGRESSBAR) : (flags_ | PROGDLG_NOPROGRESSBAR);
}

HRESULT CSHProgressWnd::Show(WindowHandle owner)
{
    // Flags changed after this call do not reach the running dialog.
    const HRESULT result = dialog_->start(owner, flags_);
    if (succeeded(result))
        started_ = true;
    return result;
}

bool CSHProgressWnd::HasUserCancelled() { return dialog_->hasUserCancelled(); }

HRESULT CSHProgressWnd::SetTitle(const QString& title) { return dialog_->setTitle(title); }

HRESULT CSHProgressWnd::SetAnimation(int resourceId) { return dialog_->setAnimation(resourceId); }

HRESULT CSHProgressWnd::SetCancelMessage(const QString& text) { return dialog_->setCancelMessage(text); }

HRESULT CSHProgressWnd::SetLineText(int line, const QString& text, bool compactPath)
{
    return dialog_->setLine(line, text, compactPath);
}
