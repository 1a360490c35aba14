/*
 * Builds two modal-style dialogs around a pass phrase: one takes it in, the other gives it out.
 * The question's buttons only set the dialog's result, and the typed text is fetched separately
 * through passPhrase(). Every control is a child of its dialog and is deleted with it.
 */
#include "setup/PassPhraseDialogs.h"

#include "setup/SetupTexts.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel* wrappedLabel(const char* text, QWidget* parent)
{
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setWordWrap(true);
    // A wrapping label has no natural width of its own; the minimum keeps it from becoming a tall,
    // narrow column.
    label->setMinimumWidth(380);
    return label;
}

}  // namespace

PassPhraseQuestion::PassPhraseQuestion(QWidget* parent, const std::optional<QString>& wrongAnswer) : QDialog(parent)
{
    setObjectName(QStringLiteral("passPhraseQuestion"));
    setWindowTitle(QString::fromLatin1(setuptext::kCaption));
    auto* layout = new QVBoxLayout(this);
    // The optional tells a first question (no value) from a wrong answer that was empty, which
    // still shows the line.
    if (wrongAnswer) {
        QLabel* wrong = wrappedLabel(setuptext::kPhraseWrong, this);
        wrong->setObjectName(QStringLiteral("passPhraseWrong"));
        layout->addWidget(wrong);
    }
    layout->addWidget(wrappedLabel(setuptext::kPhraseQuestion, this));
    auto* form = new QFormLayout;
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("passPhrase"));
    field_->setEchoMode(QLineEdit::Password);
    field_->setMinimumWidth(300);
    if (wrongAnswer)
        field_->setText(*wrongAnswer);
    // The phrases mix characters that look alike (l, 1, I, |).
    auto* show = new QCheckBox(QString::fromLatin1(setuptext::kShowPhrase), this);
    show->setObjectName(QStringLiteral("passPhraseShow"));
    // field_ is the context object, so the connection ends with the field; the lambda holds its
    // own copy of the pointer.
    connect(show, &QCheckBox::toggled, field_,
            [field = field_](bool on) { field->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    auto* row = new QHBoxLayout;
    row->addWidget(field_, 1);
    row->addWidget(show);
    form->addRow(QString::fromLatin1(setuptext::kPhraseLabel), row);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("passPhraseButtons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    field_->setFocus();
}

// Neither trimmed nor cleared: after Cancel this still returns what the field holds, so the
// dialog's result has to be checked first.
QString PassPhraseQuestion::passPhrase() const { return field_->text(); }

PassPhraseNotice::PassPhraseNotice(QWidget* parent, const QString& passPhrase)
    : QDialog(parent), passPhrase_(passPhrase)
{
    setObjectName(QStringLiteral("passPhraseNotice"));
    setWindowTitle(QString::fromLatin1(setuptext::kPhraseTitle));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrappedLabel(setuptext::kPhraseNotice, this));
    auto* row = new QHBoxLayout;
    auto* shown = new QLineEdit(passPhrase, this);
    shown->setObjectName(QStringLiteral("passPhraseShown"));
    // Read-only rather than disabled, so the phrase can still be selected by hand.
    shown->setReadOnly(true);
    shown->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Measured after setFont, because the metrics follow the current font. The 16 pixels leave
    // room for the frame and margins: 20 characters of 8 pixels each give 20 * 8 + 16 = 176.
    shown->setMinimumWidth(shown->fontMetrics().horizontalAdvance(passPhrase) + 16);
    auto* copy = new QPushButton(QString::fromLatin1(setuptext::kPhraseCopy), this);
    copy->setObjectName(QStringLiteral("passPhraseCopy"));
    connect(copy, &QPushButton::clicked, this, [this, copy] {
        QGuiApplication::clipboard()->setText(passPhrase_);
        // The new label is the only sign that the copy was made, and it stays until the dialog
        // closes.
        copy->setText(QString::fromLatin1(setuptext::kPhraseCopied));
    });
    row->addWidget(shown, 1);
    row->addWidget(copy);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}
