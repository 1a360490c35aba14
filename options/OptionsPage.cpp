#include "options/OptionsPage.h"

#include "foundation/Settings.h"
#include "options/OptionsMessages.h"
#include "options/OptionsTexts.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

namespace {

QSpinBox* numberField(const char* name, int value, QWidget* parent)
{
    auto* field = new QSpinBox(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setRange(0, INT_MAX);
    field->setValue(value);
    field->setMinimumWidth(90);
    return field;
}

// A group: a centred line with the field (and its unit), then the note.
QGroupBox* limitGroup(const QString& title, const QString& before, QSpinBox* field, const QString& unit,
                      const QString& note, QWidget* parent)
{
    auto* group = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(group);
    auto* line = new QHBoxLayout;
    line->addStretch();
    line->addWidget(new QLabel(before, group));
    line->addWidget(field);
    if (!unit.isEmpty())
        line->addWidget(new QLabel(unit, group));
    line->addStretch();
    layout->addLayout(line);
    auto* explanation = new QLabel(note, group);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    return group;
}

}  // namespace

OptionsPage::OptionsPage(QWidget* parent)
    : QWidget(parent),
      maxVersions_(numberField("maxVersions", readMaxVersions(), this)),
      retentionDays_(numberField("retentionDays", readRetentionDays(), this)),
      vssInterval_(numberField("vssInterval", readVssInterval(), this))
{
    setObjectName(QStringLiteral("optionsPage"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(limitGroup(tr("Max Versions"), tr("Max file versions allowed"), maxVersions_, QString(),
                                 tr("Oldest version will be removed once maximum is reached."), this));
    layout->addWidget(limitGroup(tr("File Retention"), tr("Delete  backup file after"), retentionDays_, tr("days"),
                                 tr("Backup files will be deleted from server after specified \ndays if the local "
                                    "files are deleted. Set days to zero to\ndisable deletion."),
                                 this));
    layout->addWidget(limitGroup(tr("Dynamic file backup interval"), tr("Back up dynamic files every"), vssInterval_,
                                 tr("hours"),
                                 tr("Frequency to back up dynamic files (frequently changing files)\nand locked files."),
                                 this));
    layout->addStretch();
}

bool OptionsPage::saveLimits()
{
    const int versions = maxVersions_->value();
    if (versions == 0 &&
        optionsmessages::show(this, QMessageBox::NoIcon, tr(optionstext::kZeroVersions),
                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                              QMessageBox::Cancel) != QMessageBox::Yes)
        return false;
    int error = writeMaxVersions(versions);
    if (error == 0)
        error = writeRetentionDays(retentionDays_->value());
    if (error == 0)
        error = writeVssInterval(vssInterval_->value());
    if (error != 0) {
        optionsmessages::show(this, QMessageBox::Critical, tr(optionstext::kLimitsNotWritten).arg(error));
        return false;
    }
    return true;
}
