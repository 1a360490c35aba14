/*
 * Shows a message box whose outcome is decided by its controller. Button clicks, Enter, Escape and
 * close requests are first passed to the controller, and the dialog closes only if isEnded then
 * says so. The controller is held by reference, so it must outlive the window. The view is read
 * only during construction.
 */
#include "restore_browser/desktop/MessageBoxWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

using namespace platform;

namespace {

// Compares the whole value, so it must hold nothing but the icon bits: 0x30 gives the warning
// picture, while 0x31 would fall through to the information one.
QStyle::StandardPixmap iconOf(uint32_t bits)
{
    switch (bits) {
    case 0x10:
        return QStyle::SP_MessageBoxCritical;
    case 0x20:
        return QStyle::SP_MessageBoxQuestion;
    case 0x30:
        return QStyle::SP_MessageBoxWarning;
    default:
        return QStyle::SP_MessageBoxInformation;
    }
}

}  // namespace

MessageBoxWindow::MessageBoxWindow(const MessageBoxView& view, IMessageBoxController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller)
{
    setWindowTitle(view.title);
    // CustomizeWindowHint drops the default title bar buttons, so the close button appears only if
    // it is added below. A cancel id of -1 means the box has no cancel command.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (view.cancelCommandId != -1)
        flags |= Qt::WindowCloseButtonHint;
    if (view.topmost)
        flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setModal(true);
    if (view.systemModal)
        setWindowModality(Qt::ApplicationModal);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 16, 16, 12);
    grid->setHorizontalSpacing(16);
    if (view.iconBits != 0) {
        auto* icon = new QLabel(this);
        const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        icon->setPixmap(style()->standardIcon(iconOf(view.iconBits), nullptr, this).pixmap(size, size));
        icon->setAlignment(Qt::AlignTop);
        grid->addWidget(icon, 0, 0, Qt::AlignTop);
    }
    auto* text = new QLabel(view.text, this);
    text->setObjectName(QStringLiteral("messageText"));
    // Plain text keeps anything that looks like markup in the message from being interpreted.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Half the screen plus a little, as the box measures its text.
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // An available width of 1920 allows 1060 pixels of text; 600 is used when no screen is known.
    text->setMaximumWidth(screen ? screen->availableGeometry().width() / 2 + 100 : 600);
    text->setMinimumWidth(qMin(text->maximumWidth(), 280));
    text->setAlignment(view.textRightAligned ? Qt::AlignRight | Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);
    if (view.textRightToLeft)
        text->setLayoutDirection(Qt::RightToLeft);
    grid->addWidget(text, 0, 1);
    int row = 1;
    if (!view.checkBoxText.isEmpty()) {
        checkBox_ = new QCheckBox(view.checkBoxText, this);
        checkBox_->setChecked(view.checkBoxChecked);
        // Connected after the initial state is set, so the controller hears only of later changes.
        connect(checkBox_, &QCheckBox::toggled, this, [this](bool checked) { controller_.setChecked(checked); });
        grid->addWidget(checkBox_, row++, 1);
    }
    // Centred, or against the right margin.
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(6);
    buttonRow->addStretch();
    QPushButton* defaultButton = nullptr;
    for (const MessageBoxButton& entry : view.buttons) {
        auto* push = new QPushButton(entry.caption, this);
        // Buttons in a dialog are auto-default unless told otherwise, and the default would then
        // follow the focus instead of staying on the button the view names.
        push->setAutoDefault(false);
        push->setMinimumWidth(88);
        // The id is copied into the handler, which runs long after the loop and perhaps after the
        // view is gone.
        const int id = entry.commandId;
        connect(push, &QPushButton::clicked, this, [this, id] {
            controller_.click(id);
            endIfDone();
        });
        buttons_[id] = push;
        buttonRow->addWidget(push);
        if (id == view.defaultCommandId)
            defaultButton = push;
    }
    // A second stretch balances the one before the buttons and centres them; without it they are
    // pushed to the right.
    if (!view.buttonsRightAligned)
        buttonRow->addStretch();
    grid->addLayout(buttonRow, row, 0, 1, 2);
    // Ties the window to its layout's size hint, so the user cannot resize it.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    if (defaultButton) {
        defaultButton->setDefault(true);
        defaultButton->setFocus();
    }
    if (view.beep)
        QApplication::beep();
    if (view.setForeground) {
        raise();
        activateWindow();
    }
}

QPushButton* MessageBoxWindow::button(int commandId) const
{
    const auto found = buttons_.find(commandId);
    return found == buttons_.end() ? nullptr : found->second;
}

void MessageBoxWindow::run()
{
    // A controller that has already ended needs no window, so the event loop is not entered.
    if (!controller_.isEnded())
        exec();
}

void MessageBoxWindow::endIfDone()
{
    // The controller may take an input without ending, and then the box stays open.
    if (controller_.isEnded())
        done(QDialog::Accepted);
}

void MessageBoxWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Stays -1 when the focus is elsewhere, for example on the check box; the controller then
        // decides what Enter means. Returning early keeps QDialog from also clicking the default
        // button itself.
        int focused = -1;
        for (const auto& [id, push] : buttons_) {
            if (push == focusWidget())
                focused = id;
        }
        controller_.pressEnter(focused);
        endIfDone();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        controller_.pressEscape();
        endIfDone();
        return;
    }
    QDialog::keyPressEvent(event);
}

void MessageBoxWindow::closeEvent(QCloseEvent* event)
{
    // Asks the controller only while it is running, so an ended box is not closed twice. If it
    // refuses, the event is ignored and the window remains.
    if (!controller_.isEnded())
        controller_.closeWindow();
    if (controller_.isEnded()) {
        event->accept();
        QDialog::done(QDialog::Accepted);
    } else {
        event->ignore();
    }
}

// Whatever else asks the dialog to go away (a window manager's close)
// is a close for the model.
void MessageBoxWindow::reject()
{
    // Replaces QDialog's own reject, which would close the box without asking the controller.
    if (!controller_.isEnded())
        controller_.closeWindow();
    endIfDone();
}
