/*
 * Loads a page's list once, on its first showing or an earlier ensureLoaded(), and on failure
 * shows the notice and disables the editors.
 */
#include "options/SheetPage.h"

#include "options/OptionsTexts.h"

#include <QLabel>
#include <QVBoxLayout>

SheetPage::SheetPage(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)), notice_(new QLabel(this))
{
    notice_->setObjectName(QStringLiteral("loadFailure"));
    notice_->setText(QString::fromLatin1(optionstext::kListNotLoaded));
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("QLabel { color: #a40000; font-weight: bold; }"));
    notice_->hide();
    layout_->addWidget(notice_);
}

void SheetPage::ensureLoaded()
{
    if (initialised_)
        return;
    // Set before load(), so a failed load is not tried again when the page is next shown.
    initialised_ = true;
    loadFailed_ = !load();
    if (loadFailed_) {
        notice_->show();
        // Reaches only the controls given to setEditors() by the time load() returns.
        for (QWidget* editor : editors_)
            editor->setEnabled(false);
    }
}

void SheetPage::showEvent(QShowEvent* event)
{
    ensureLoaded();
    QWidget::showEvent(event);
}
