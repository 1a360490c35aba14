#pragma once

#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

// Asks, during a recovery, for the pass phrase the store's data was
// encrypted with: one field, taken exactly as typed, hidden unless its Show
// box is ticked. After a wrong answer it says so above the field, which
// holds that answer again.
class PassPhraseQuestion : public QDialog {
    Q_OBJECT
public:
    PassPhraseQuestion(QWidget* parent, const std::optional<QString>& wrongAnswer);
    QString passPhrase() const;

private:
    QLineEdit* field_;
};

// Shows the pass phrase of this installation once, after the first save,
// with a button that copies it and the advice to keep it.
class PassPhraseNotice : public QDialog {
    Q_OBJECT
public:
    PassPhraseNotice(QWidget* parent, const QString& passPhrase);

private:
    QString passPhrase_;
};
