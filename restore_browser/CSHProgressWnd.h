#pragma once

#include "shellkit/ShellSite.h"

#include <QString>

#include <cstdint>
#include <memory>

// The owner of one host progress window, used on the stack of the operation
// that shows it. Operations other than construction and destruction need
// created() to be true.
class CSHProgressWnd {
public:
    explicit CSHProgressWnd(platform::IShellSite* site);
    ~CSHProgressWnd();
    CSHProgressWnd(const CSHProgressWnd&) = delete;
    CSHProgressWnd& operator=(const CSHProgressWnd&) = delete;

    bool created() const { return dialog_ != nullptr; }
    bool started() const { return started_; }
    uint32_t startFlags() const { return flags_; }

    void SetCalculateTime(bool calculate);
    void SetAllowMinimize(bool allow);
    void SetShowProgressBar(bool show);
    platform::HRESULT Show(platform::WindowHandle owner);
    bool HasUserCancelled();
    platform::HRESULT SetTitle(const QString& title);
    platform::HRESULT SetAnimation(int resourceId);
    platform::HRESULT SetCancelMessage(const QString& text);
    platform::HRESULT SetLineText(int line, const QString& text, bool compactPath);

    // For the progress tick.
    platform::IProgressDialog* dialog() const { return dialog_.get(); }
    uint32_t current = 0;
    uint64_t total = 0;

private:
    std::unique_ptr<platform::IProgressDialog> dialog_;
    bool started_ = false;
    uint32_t flags_ = platform::PROGDLG_NORMAL;
};

inline constexpr const char* kProgressWindowCreateFailed =
    "Couldn't create CSHProgressWnd object.  CSHProgressWnd requires IE 5 or above to be installed.";
inline constexpr const char* kProgressWindowShowFailed = "Couldn't show the progress window.  Error returned was %lu";
