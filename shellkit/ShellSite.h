#pragma once

#include "shellkit/ComTypes.h"
#include "shellkit/ShellTypes.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

class CNSEFolder;

namespace platform {

class DataObject;

// Progress dialog flags (PROGDLG).
enum ProgressDialogFlag : uint32_t {
    PROGDLG_NORMAL = 0x0,
    PROGDLG_MODAL = 0x1,
    PROGDLG_AUTOTIME = 0x2,
    PROGDLG_NOTIME = 0x4,
    PROGDLG_NOMINIMIZE = 0x8,
    PROGDLG_NOPROGRESSBAR = 0x10,
};

// The host's progress window.
class IProgressDialog {
public:
    virtual ~IProgressDialog() = default;
    virtual HRESULT start(WindowHandle owner, uint32_t flags) = 0;
    virtual HRESULT stop() = 0;
    virtual HRESULT setTitle(const QString& title) = 0;
    virtual HRESULT setAnimation(int resourceId) = 0;
    virtual HRESULT setCancelMessage(const QString& text) = 0;
    // Lines 1 to 3.
    virtual HRESULT setLine(int line, const QString& text, bool compactPath) = 0;
    virtual HRESULT setProgress64(uint64_t done, uint64_t total) = 0;
    virtual HRESULT resetTimer() = 0;
    virtual bool hasUserCancelled() = 0;
};

// What a message box shows; the module decides, the host draws.
struct MessageBoxButton {
    int commandId = 0;
    QString caption;
};

struct MessageBoxView {
    QString title;
    QString text;
    uint32_t iconBits = 0;  // 0x10 error, 0x20 question, 0x30 warning, 0x40 information
    std::vector<MessageBoxButton> buttons;
    int defaultCommandId = -1;
    int cancelCommandId = -1;  // -1: the box cannot be cancelled or closed
    QString checkBoxText;      // empty: no check box
    bool checkBoxChecked = false;
    int helpId = 0;
    bool textRightAligned = false;
    bool textRightToLeft = false;
    bool buttonsRightAligned = false;
    bool topmost = false;
    bool systemModal = false;
    bool setForeground = false;
    bool beep = true;
};

// The module's side of a shown message box: the host reports what the user
// does until isEnded().
class IMessageBoxController {
public:
    virtual ~IMessageBoxController() = default;
    virtual void click(int commandId) = 0;
    virtual void setChecked(bool checked) = 0;
    // Enter with a control focused (-1 when it is not a button).
    virtual void pressEnter(int focusedCommandId) = 0;
    virtual void pressEscape() = 0;
    virtual void closeWindow() = 0;
    virtual bool isEnded() const = 0;
};

// What a host offers the folders it shows.
class IShellSite {
public:
    virtual ~IShellSite() = default;

    virtual WindowHandle ownerWindow() = 0;
    virtual void browseInto(CNSEFolder& folder) = 0;
    virtual void refreshView(CNSEFolder& folder) = 0;
    // The id list is absolute (from the module's root).
    virtual void notifyChange(ChangeEvent event, const QByteArray& idList) = 0;
    // Shows the box and feeds the controller until it ends (or the host
    // cannot show it).
    virtual void showMessageBox(const MessageBoxView& view, IMessageBoxController& controller) = 0;
    // Null when no progress window can be made.
    virtual std::unique_ptr<IProgressDialog> createProgressDialog() = 0;
    virtual bool openWithDefaultApplication(const QString& path) = 0;
    virtual QString typeNameOf(const QString& path) = 0;
    virtual IconLocation iconOf(const QString& path) = 0;
    virtual bool setClipboard(std::shared_ptr<DataObject> data) = 0;
};

}  // namespace platform
