#pragma once

#include "shellkit/ShellSite.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// Message-box style bits, the shell's and the dialog's own.
enum MessageBoxStyle : uint32_t {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ABORTRETRYIGNORE = 0x2,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_CANCELTRYCONTINUE = 0x6,
    MB_TYPEMASK = 0xF,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_ICONMASK = 0xF0,
    MB_DEFMASK = 0xF00,
    MB_SYSTEMMODAL = 0x1000,
    MB_HELP = 0x4000,
    MB_SETFOREGROUND = 0x10000,
    MB_TOPMOST = 0x40000,
    MB_RIGHT = 0x80000,
    MB_RTLREADING = 0x100000,
    MB_DONT_DISPLAY_AGAIN = 0x01000000,
    MB_DONT_ASK_AGAIN = 0x02000000,
    MB_YES_TO_ALL = 0x04000000,
    MB_NO_TO_ALL = 0x08000000,
    MB_RIGHT_ALIGN = 0x10000000,
    MB_NO_SOUND = 0x20000000,
};

// Command ids that end the dialog.
enum MessageBoxResult : int {
    IDOK = 1,
    IDCANCEL = 2,
    IDABORT = 3,
    IDRETRY = 4,
    IDIGNORE = 5,
    IDYES = 6,
    IDNO = 7,
    IDHELP = 9,
    IDTRYAGAIN = 10,
    IDCONTINUE = 11,
    IDYESTOALL = 14,
    IDNOTOALL = 15,
    IDSKIP = 16,
    IDSKIPALL = 17,
    IDIGNOREALL = 18,
    IDCHECKBOX = 19,
};

// A message box as a model: the buttons, defaults and remembered answers
// follow from the style; the host's site draws it and reports the user's
// actions.
class CMessageBoxDialog : public platform::IMessageBoxController {
public:
    CMessageBoxDialog(platform::IShellSite* site, platform::WindowHandle owner, const QString& text,
                      const QString& title, uint32_t style, int messageId = 0);

    // The command that ended the dialog, the remembered answer, or -1 when
    // the host could not show it.
    int DoModal();

    // What the host shows.
    platform::MessageBoxView view() const;
    // The answer is stored under this key in the "MessageBoxes" section.
    QString key() const;

    void click(int commandId) override;
    void setChecked(bool checked) override { checked_ = checked; }
    void pressEnter(int focusedCommandId) override;
    void pressEscape() override;
    void closeWindow() override { pressEscape(); }
    bool isEnded() const override { return result_.has_value(); }
    int result() const { return result_.value_or(-1); }
    bool helpRequested() const { return helpRequested_; }

    static inline const QString kApplicationName = QStringLiteral("MorluxNSE");

private:
    bool remembersAnswer() const { return (style_ & (MB_DONT_DISPLAY_AGAIN | MB_DONT_ASK_AGAIN)) != 0; }
    void buildButtons();
    void end(int commandId);
    std::optional<int> storedAnswer() const;
    void storeAnswer(int answer) const;

    platform::IShellSite* site_;
    platform::WindowHandle owner_;
    QString text_;
    QString title_;
    uint32_t style_;
    int messageId_;
    mutable QString key_;
    std::vector<platform::MessageBoxButton> buttons_;
    int defaultId_ = -1;
    int cancelId_ = -1;
    bool checked_ = true;
    bool helpRequested_ = false;
    std::optional<int> result_;
};

// A plain box (MB_ bits only) through the dialog: the result id.
int showMessage(platform::IShellSite* site, const QString& text, const QString& caption, uint32_t style);
