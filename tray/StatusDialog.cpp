/*
 * Shows the service's figures in a small window that refreshes itself. The constructor builds the
 * labels, reads once before the window is shown and starts a one-second timer, of which every
 * tenth tick reads again. A good reading is kept in record_ and written to the value labels, while
 * a refused or failed one changes at most the heading and the status text.
 */
#include "tray/StatusDialog.h"

#include "tray/TrayIconImage.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel* valueLabel(const char* name)
{
    auto* label = new QLabel(StatusDialog::kWaiting);
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

StatusDialog::StatusDialog(QWidget* parent)
    : QDialog(parent),
      files_(valueLabel("files")),
      stored_(valueLabel("stored")),
      size_(valueLabel("size")),
      heading_(new QLabel("Current Status:")),
      status_(valueLabel("status"))
{
    setWindowTitle("Tarvik Status");
    setWindowIcon(trayIconImage());
    setObjectName("StatusDialog");
    // The dialog must be made with new, as closing it deletes it.
    setAttribute(Qt::WA_DeleteOnClose);
    heading_->setObjectName("heading");
    heading_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Room for three lines of about 44 letters is kept, because the window follows its layout's
    // size and would otherwise shrink and grow with the text.
    status_->setMinimumHeight(QFontMetrics(status_->font()).lineSpacing() * 3);
    status_->setMinimumWidth(QFontMetrics(status_->font()).horizontalAdvance(QLatin1Char('x')) * 44);

    auto* group = new QGroupBox("Tarvik information");
    auto* grid = new QGridLayout(group);
    grid->addWidget(new QLabel("Total Protected Files:"), 0, 0);
    grid->addWidget(files_, 0, 1);
    grid->addWidget(new QLabel("Total Stored Size:"), 1, 0);
    grid->addWidget(stored_, 1, 1);
    grid->addWidget(new QLabel("Total File Size:"), 2, 0);
    grid->addWidget(size_, 2, 1);
    grid->addWidget(heading_, 3, 0);
    grid->addWidget(status_, 3, 1);
    grid->setColumnStretch(1, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    buttons->button(QDialogButtonBox::Ok)->setIcon(QIcon());
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    loadStatusWindow();
    connect(&timer_, &QTimer::timeout, this, &StatusDialog::onTimer);
    timer_.start(1000);
}

void StatusDialog::onTimer()
{
    // tick_ starts at 0, so the first tick reads again one second after opening, then ticks 10, 20
    // and so on; 200 is a multiple of 10, so the wrap keeps the spacing.
    if (tick_ % 10 == 0)
        loadStatusWindow();
    tick_ = (tick_ + 1) % 200;
}

void StatusDialog::loadStatusWindow()
{
    try {
        StatusRecord record;
        switch (readTrayStats(record)) {
        case StatsReadResult::Read:
            // Kept for later: when the file cannot be read, the default case builds the status
            // from the last good record.
            record_ = record;
            fillStatusWindow(buildStatus(readStatusInputs(record_)));
            break;
        case StatsReadResult::Denied:
            heading_->setText(rightsNeededStatus().heading);
            status_->setText(rightsNeededStatus().line);
            break;
        default:
            // No file yet (or none readable): a stopped service says so
            // rather than leaving the window waiting.
            if (const TrayStatus status = buildStatus(readStatusInputs(record_)); status.code == StatusServiceStopped) {
                heading_->setText(status.heading);
                status_->setText(statusWindowText(status));
            }
            break;
        }
    } catch (...) {
    }
}

// The figures come from record_, not from the argument, so record_ must be set before the call.
void StatusDialog::fillStatusWindow(const TrayStatus& status)
{
    files_->setText(QString::number(record_.filesProtected));
    stored_->setText(formatSize1024(record_.bytesStored));
    size_->setText(formatSize1024(record_.bytesProtected));
    heading_->setText(status.heading);
    status_->setText(statusWindowText(status));
}

void StatusDialog::done(int result)
{
    // OK, Escape and the close button all pass here, so the timer is stopped however the dialog
    // ends.
    timer_.stop();
    QDialog::done(result);
}
