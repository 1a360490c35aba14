/*
 * Shows three limits in spin boxes and gives back what should be stored. makeField() sets up each
 * box from the value in force, and the constructor then connects the boxes, so that a change marks
 * its limit as edited. valueOf() chooses between the box and the value in force; both
 * confirmLimits() and limits() go through it, so the question concerns the very value that would
 * be written.
 */
#include "options/OptionsPage.h"

#include "foundation/Settings.h"
#include "options/OptionsMessages.h"
#include "options/OptionsTexts.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// A group: a centred line with the field (and its unit), the note of a kept
// value, then the explanation.
QGroupBox* limitGroup(const QString& title, const QString& before, QSpinBox* field, QLabel* kept,
                      const QString& unit, const QString& note, QWidget* parent)
{
    auto* group = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(group);
    auto* line = new QHBoxLayout;
    line->addStretch();
    line->addWidget(new QLabel(before, group));
    // The field was made as a child of the page; the layout moves it into the group, as it does
    // with the note.
    line->addWidget(field);
    if (!unit.isEmpty())
        line->addWidget(new QLabel(unit, group));
    line->addStretch();
    layout->addLayout(line);
    layout->addWidget(kept);
    auto* explanation = new QLabel(note, group);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    return group;
}

}  // namespace

// The fields are made in the initialiser list, when the QWidget base already exists and can be
// their parent.
OptionsPage::OptionsPage(QWidget* parent)
    : QWidget(parent),
      maxVersions_(makeField("maxVersions", readMaxVersions(), 0, kMaxVersionsLimit)),
      retentionDays_(makeField("retentionDays", readRetentionDays(), 0, kRetentionDaysLimit)),
      vssInterval_(makeField("vssInterval", readVssInterval(), 1, kVssIntervalLimit))
{
    setObjectName(QStringLiteral("optionsPage"));
    // Connected only after makeField() has set the values, since setValue() could otherwise mark a
    // limit as edited. The lambda keeps a pointer to the member, which lives as long as the page,
    // not to makeField()'s local copy.
    for (LimitField* limit : {&maxVersions_, &retentionDays_, &vssInterval_}) {
        connect(limit->field, &QSpinBox::valueChanged, this, [limit] {
            limit->edited = true;
            limit->note->hide();
        });
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(limitGroup(tr("Max Versions"), tr("Max file versions allowed"), maxVersions_.field,
                                 maxVersions_.note, QString(),
                                 tr("Oldest version will be removed once maximum is reached."), this));
    layout->addWidget(limitGroup(tr("File Retention"), tr("Delete  backup file after"), retentionDays_.field,
                                 retentionDays_.note, tr("days"),
                                 tr("Backup files will be deleted from server after specified \ndays if the local "
                                    "files are deleted. Set days to zero to\ndisable deletion."),
                                 this));
    layout->addWidget(limitGroup(tr("Dynamic file backup interval"), tr("Back up dynamic files every"),
                                 vssInterval_.field, vssInterval_.note, tr("hours"),
                                 tr("Frequency to back up dynamic files (frequently changing files)\nand locked files."),
                                 this));
    layout->addStretch();
}

OptionsPage::LimitField OptionsPage::makeField(const char* name, int inForce, int minimum, int maximum)
{
    const QLocale locale;
    LimitField limit;
    limit.inForce = inForce;
    limit.field = new QSpinBox(this);
    limit.field->setObjectName(QString::fromLatin1(name));
    limit.field->setRange(minimum, maximum);
    // The range is set first, so the box clamps the value: a stored 20000 with a maximum of 10000
    // shows 10000, while inForce keeps 20000.
    limit.field->setValue(inForce);
    limit.field->setMinimumWidth(90);
    const QString from = locale.toString(minimum);
    const QString to = locale.toString(maximum);
    limit.field->setToolTip(tr(optionstext::kLimitRange).arg(from, to));
    limit.note = new QLabel(this);
    limit.note->setObjectName(QString::fromLatin1(name) + QStringLiteral("Kept"));
    limit.note->setWordWrap(true);
    limit.note->setText(tr(optionstext::kLimitOutOfRange).arg(QString::number(inForce), from, to));
    // The text is always prepared, but seen only for a value out of range; a stored interval of 0,
    // for example, lies below its minimum of 1.
    limit.note->setVisible(inForce < minimum || inForce > maximum);
    return limit;
}

int OptionsPage::valueOf(const LimitField& limit)
{
    // An untouched field gives the stored value, not the clamped one on display: a stored interval
    // of 0 shows 1 but is saved as 0. Once edited, the box counts, even if the user returns to the
    // number first shown.
    return limit.edited ? limit.field->value() : limit.inForce;
}

bool OptionsPage::confirmLimits()
{
    // A stored 0 that nobody edited is asked about too, each time the sheet is saved.
    if (valueOf(maxVersions_) != 0)
        return true;
    // Cancel is the default button, so pressing Enter does not confirm the removal; No and Cancel
    // both count as a refusal.
    return optionsmessages::show(this, QMessageBox::NoIcon, tr(optionstext::kZeroVersions),
                                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Yes;
}

Limits OptionsPage::limits() const
{
    // The values fill Limits by position, so their order must match the order of its members.
    return {valueOf(maxVersions_), valueOf(retentionDays_), valueOf(vssInterval_)};
}
