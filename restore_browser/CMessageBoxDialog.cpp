/*
 * Turns a style word into the model of a message box and runs it to a single command id. The
 * constructor works out the buttons and the default and cancel ids; DoModal then returns a
 * remembered answer or hands view() and the dialog itself to the site. The site reports back
 * through click, pressEnter and pressEscape, which meet in end(), where the answer is stored if
 * wanted and the result is set once. Remembered answers are registry values of the current user,
 * named by key().
 */
#include "restore_browser/CMessageBoxDialog.h"

#include "foundation/Registry.h"
#include "platform/SystemError.h"
#include "restore_browser/NseStrings.h"

using namespace platform;

namespace {

const QString kProfileKey = QStringLiteral("SOFTWARE\\MorluxTarvik\\MessageBoxes");

MessageBoxButton button(int commandId, int stringId) { return MessageBoxButton{commandId, nseString(stringId)}; }

}  // namespace

CMessageBoxDialog::CMessageBoxDialog(IShellSite* site, WindowHandle owner, const QString& text, const QString& title,
                                     uint32_t style, int messageId)
    : site_(site), owner_(owner), text_(text), title_(title.isEmpty() ? kApplicationName : title), style_(style),
      messageId_(messageId)
{
    // Reads style_, so it has to run after the members are set.
    buildButtons();
}

void CMessageBoxDialog::buildButtons()
{
    const bool yesToAll = style_ & MB_YES_TO_ALL;
    const bool noToAll = style_ & MB_NO_TO_ALL;
    // Each "to all" button follows its plain one and so shifts the positions that MB_DEFMASK
    // counts. With both bits the row is Yes, Yes to all, No, No to all, and No moves from index 1
    // to index 2.
    auto yesNo = [&] {
        buttons_.push_back(button(IDYES, IDS_BUTTON_YES));
        if (yesToAll)
            buttons_.push_back(button(IDYESTOALL, IDS_BUTTON_YES_ALL));
        buttons_.push_back(button(IDNO, IDS_BUTTON_NO));
        if (noToAll)
            buttons_.push_back(button(IDNOTOALL, IDS_BUTTON_NO_ALL));
    };
    switch (style_ & MB_TYPEMASK) {
    case MB_OKCANCEL:
        buttons_ = {button(IDOK, IDS_BUTTON_OK), button(IDCANCEL, IDS_BUTTON_CANCEL)};
        defaultId_ = IDOK, cancelId_ = IDCANCEL;
        break;
    case MB_ABORTRETRYIGNORE:
        buttons_ = {button(IDABORT, IDS_BUTTON_ABORT), button(IDRETRY, IDS_BUTTON_RETRY),
                    button(IDIGNORE, IDS_BUTTON_IGNORE)};
        // cancelId_ stays -1 for types without a cancelling button, so Escape and closing the
        // window leave the box open.
        defaultId_ = IDABORT;
        break;
    case MB_YESNOCANCEL:
        yesNo();
        buttons_.push_back(button(IDCANCEL, IDS_BUTTON_CANCEL));
        defaultId_ = IDYES, cancelId_ = IDCANCEL;
        break;
    case MB_YESNO:
        yesNo();
        defaultId_ = IDYES;
        break;
    case MB_RETRYCANCEL:
        buttons_ = {button(IDRETRY, IDS_BUTTON_RETRY), button(IDCANCEL, IDS_BUTTON_CANCEL)};
        defaultId_ = IDRETRY, cancelId_ = IDCANCEL;
        break;
    case MB_CANCELTRYCONTINUE:
        buttons_ = {button(IDCANCEL, IDS_BUTTON_CANCEL), button(IDTRYAGAIN, IDS_BUTTON_RETRY),
                    button(IDCONTINUE, IDS_BUTTON_CONTINUE)};
        defaultId_ = IDCANCEL, cancelId_ = IDCANCEL;
        break;
    // Types 7, 8 and 9 have no MB_ name but are within MB_TYPEMASK.
    case 7:
        buttons_ = {button(IDCONTINUE, IDS_BUTTON_CONTINUE), button(IDABORT, IDS_BUTTON_ABORT)};
        defaultId_ = IDCONTINUE;
        break;
    case 8:
        buttons_ = {button(IDSKIP, IDS_BUTTON_SKIP), button(IDSKIPALL, IDS_BUTTON_SKIP_ALL),
                    button(IDCANCEL, IDS_BUTTON_CANCEL)};
        defaultId_ = IDSKIP, cancelId_ = IDCANCEL;
        break;
    case 9:
        buttons_ = {button(IDIGNORE, IDS_BUTTON_IGNORE), button(IDIGNOREALL, IDS_BUTTON_IGNORE_ALL),
                    button(IDCANCEL, IDS_BUTTON_CANCEL)};
        defaultId_ = IDIGNORE, cancelId_ = IDCANCEL;
        break;
    default:
        // MB_OK and the type values not listed above get a lone OK, which also answers Escape.
        buttons_ = {button(IDOK, IDS_BUTTON_OK)};
        defaultId_ = IDOK, cancelId_ = IDOK;
        break;
    }
    // Help goes last so that the other buttons keep their indexes.
    if (style_ & MB_HELP)
        buttons_.push_back(button(IDHELP, IDS_BUTTON_HELP));
    // The style holds a zero-based button index in bits 8 to 11. MB_YESNOCANCEL with 0x200 gives
    // index 2, which is Cancel; index 0 or one past the last button keeps the default chosen
    // above.
    const size_t defaultIndex = (style_ & MB_DEFMASK) >> 8;
    if (defaultIndex >= 1 && defaultIndex <= 5 && defaultIndex < buttons_.size())
        defaultId_ = buttons_[defaultIndex].commandId;
}

QString CMessageBoxDialog::key() const
{
    if (key_.isEmpty()) {
        if (messageId_ != 0) {
            key_ = QString::number(messageId_);
        } else {
            // Without a message id the key is the sum of each UTF-16 unit times its position,
            // modulo 2^32: "Yes" gives 0*89 + 1*101 + 2*115 = 331. A change to this sum or to the
            // text makes answers stored earlier unreachable.
            uint32_t sum = 0;
            for (qsizetype i = 0; i < text_.size(); ++i)
                sum += static_cast<uint32_t>(i) * text_[i].unicode();
            key_ = QString::number(sum);
        }
    }
    return key_;
}

MessageBoxView CMessageBoxDialog::view() const
{
    MessageBoxView view;
    view.title = title_;
    view.text = text_;
    const uint32_t icon = style_ & MB_ICONMASK;
    // Values above MB_ICONINFORMATION, such as 0x50, are shown without an icon.
    view.iconBits = (icon >= MB_ICONERROR && icon <= MB_ICONINFORMATION) ? icon : 0;
    view.buttons = buttons_;
    view.defaultCommandId = defaultId_;
    view.cancelCommandId = cancelId_;
    // Without either remember bit the check-box text is left unset. With both bits the
    // MB_DONT_DISPLAY_AGAIN text wins.
    if (remembersAnswer()) {
        // The table has no separate text for the second check-box style.
        const QString own = nseString((style_ & MB_DONT_DISPLAY_AGAIN) ? IDS_DONT_DISPLAY_AGAIN : IDS_DONT_ASK_AGAIN);
        view.checkBoxText = own.isEmpty() ? nseString(IDS_DONT_DISPLAY_AGAIN) : own;
        view.checkBoxChecked = checked_;
    }
    view.helpId = messageId_;
    view.textRightAligned = style_ & MB_RIGHT;
    view.textRightToLeft = style_ & MB_RTLREADING;
    view.buttonsRightAligned = style_ & MB_RIGHT_ALIGN;
    view.topmost = style_ & MB_TOPMOST;
    view.systemModal = style_ & MB_SYSTEMMODAL;
    view.setForeground = style_ & MB_SETFOREGROUND;
    view.beep = !(style_ & MB_NO_SOUND);
    return view;
}

int CMessageBoxDialog::DoModal()
{
    // A remembered answer returns before the site is looked at, so it works without a site and
    // nothing is drawn.
    if (remembersAnswer()) {
        if (const std::optional<int> answer = storedAnswer())
            return *answer;
    }
    if (!site_)
        return -1;
    (void)owner_;
    // The result is read as soon as this call returns; if no command has ended the dialog by then,
    // it is -1.
    site_->showMessageBox(view(), *this);
    return result();
}

void CMessageBoxDialog::click(int commandId)
{
    // The check box reports through setChecked and doesn't end the dialog; -1 is kept to mean "no
    // result".
    if (isEnded() || commandId == IDCHECKBOX || commandId == -1)
        return;
    // Help only raises a flag for the host, and the box stays open.
    if (commandId == IDHELP) {
        helpRequested_ = true;
        return;
    }
    end(commandId);
}

void CMessageBoxDialog::pressEnter(int focusedCommandId)
{
    // A focused button of this box takes over as the default; focus on anything else, such as the
    // check box, keeps the earlier one.
    for (const MessageBoxButton& b : buttons_) {
        if (b.commandId == focusedCommandId)
            defaultId_ = focusedCommandId;
    }
    if (defaultId_ != -1)
        end(defaultId_);
}

void CMessageBoxDialog::pressEscape()
{
    if (cancelId_ != -1)
        end(cancelId_);
}

void CMessageBoxDialog::end(int commandId)
{
    if (isEnded())
        return;
    // Whichever command ended the box is stored, Cancel included, and later calls of DoModal
    // return it.
    if (remembersAnswer() && checked_)
        storeAnswer(commandId);
    result_ = commandId;
}

std::optional<int> CMessageBoxDialog::storedAnswer() const
{
    RegistryKey profile(RegistryRoot::CurrentUser);
    if (profile.open(kProfileKey, KeyRead) != ErrorSuccess)
        return std::nullopt;
    const RegistryValue value = profile.readValue(key());
    // A stored 0xFFFFFFFF reads as -1, the "no result" value, so it counts as no answer and the
    // box is shown.
    if (!value.isDword() || static_cast<int32_t>(value.dword()) == -1)
        return std::nullopt;
    return static_cast<int32_t>(value.dword());
}

void CMessageBoxDialog::storeAnswer(int answer) const
{
    RegistryKey profile(RegistryRoot::CurrentUser);
    // If the key can't be created the answer is not kept, but the dialog still ends with it.
    if (profile.create(kProfileKey) == ErrorSuccess)
        profile.writeDword(key(), static_cast<uint32_t>(answer));
}

int showMessage(IShellSite* site, const QString& text, const QString& caption, uint32_t style)
{
    CMessageBoxDialog dialog(site, site ? site->ownerWindow() : 0, text, caption, style);
    return dialog.DoModal();
}
