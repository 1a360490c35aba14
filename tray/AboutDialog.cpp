/*
 * Builds a fixed-size dialog, all in the constructor: the tray icon's picture beside a framed
 * group of text lines, with an OK button below that closes it.
 */
#include "tray/AboutDialog.h"

#include "tray/TrayIconImage.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("About Tarvik");
    setWindowIcon(trayIconImage());
    setObjectName("AboutDialog");

    // The widgets are made without a parent; the layout set on the dialog takes them over, so they
    // are deleted with it.
    auto* picture = new QLabel;
    picture->setPixmap(trayIconImage().pixmap(48, 48));
    picture->setAlignment(Qt::AlignTop);

    auto* group = new QGroupBox("Morlux Tarvik");
    auto* lines = new QVBoxLayout(group);
    auto* version = new QLabel(kVersionText);
    version->setObjectName("version");
    lines->addWidget(version);
    lines->addWidget(new QLabel(QString::fromUtf8("Copyright \u00a9 Morlux. All rights reserved.")));
    lines->addWidget(new QLabel("Continuous backup of the folders you protect."));

    auto* row = new QHBoxLayout;
    row->addWidget(picture);
    row->addWidget(group, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    // An empty icon removes the one that some styles put on OK.
    buttons->button(QDialogButtonBox::Ok)->setIcon(QIcon());
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
