#pragma once

// Drives the real setup dialog: fills its fields by object name, presses
// its buttons, and answers the modal windows it opens (message boxes, the
// pass phrase question and notice) from a script while the press runs.

#include "setup/CMorluxSetupDlg.h"
#include "setup/PassPhraseDialogs.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <ostream>
#include <functional>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out) { *out << list.join('|').toStdString(); }

namespace setuptest {

template <typename Widget = QWidget>
Widget* control(QWidget& dialog, const char* id)
{
    return dialog.findChild<Widget*>(QString::fromLatin1(id));
}

// Types the three entries (replacing what they held).
inline void typeAccount(CMorluxSetupDlg& dialog, const QString& user, const QString& password, const QString& host)
{
    for (const auto& [id, text] : {std::pair{"1007", user}, std::pair{"1008", password}, std::pair{"1009", host}}) {
        QLineEdit* edit = control<QLineEdit>(dialog, id);
        edit->selectAll();
        edit->del();
        QTest::keyClicks(edit, text);
    }
}

inline void choose(CMorluxSetupDlg& dialog, const char* radioId)
{
    QRadioButton* radio = control<QRadioButton>(dialog, radioId);
    QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
}

// One modal window met while a press runs.
struct Seen {
    QString kind;  // "box", "question" or "notice"
    QString text;  // a box's text; the pass phrase a notice showed; what a question's field held
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString detail;  // what a box says under its text
};

// Answers modal windows in order; a window with no answer left is closed
// (a box with its escape button, a dialog rejected) so a test never hangs.
class ModalScript {
public:
    using Answer = std::function<void(QWidget*)>;

    void then(Answer answer) { answers_.push_back(std::move(answer)); }
    void pressBox(QMessageBox::StandardButton button)
    {
        then([button](QWidget* window) {
            auto* box = qobject_cast<QMessageBox*>(window);
            if (QAbstractButton* pressed = box ? box->button(button) : nullptr)
                pressed->click();  // a box without that button is closed below
        });
    }
    void answerPhrase(const QString& phrase)
    {
        then([phrase](QWidget* window) {
            if (auto* question = qobject_cast<PassPhraseQuestion*>(window)) {
                question->findChild<QLineEdit*>("passPhrase")->setText(phrase);
                question->accept();
            }
        });
    }
    void closeNotice()
    {
        then([](QWidget* window) {
            if (auto* notice = qobject_cast<PassPhraseNotice*>(window)) {
                notice->findChild<QPushButton*>("passPhraseCopy")->click();
                notice->accept();
            }
        });
    }

    // Runs the press with the script answering; returns what was met.
    std::vector<Seen> run(const std::function<void()>& press)
    {
        seen_.clear();
        QTimer timer;
        timer.setInterval(15);
        QObject::connect(&timer, &QTimer::timeout, [this] { step(); });
        timer.start();
        press();
        timer.stop();
        return seen_;
    }

private:
    void step()
    {
        QWidget* window = QApplication::activeModalWidget();
        if (!window || qobject_cast<QProgressDialog*>(window) || qobject_cast<CMorluxSetupDlg*>(window) ||
            window == last_ || !window->isVisible())
            return;
        last_ = window;
        Seen seen;
        if (auto* box = qobject_cast<QMessageBox*>(window)) {
            seen = {"box", box->text(), box->icon(), box->informativeText()};
        } else if (qobject_cast<PassPhraseQuestion*>(window)) {
            seen.kind = window->findChild<QWidget*>("passPhraseWrong") ? "question-again" : "question";
            seen.text = window->findChild<QLineEdit*>("passPhrase")->text();
        } else if (qobject_cast<PassPhraseNotice*>(window)) {
            seen = {"notice", window->findChild<QLineEdit*>("passPhraseShown")->text(), QMessageBox::NoIcon, {}};
        }
        seen_.push_back(seen);
        Answer answer;
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
        }
        // Answered from the event loop, outside this timer's call.
        QTimer::singleShot(0, window, [window, answer] {
            if (answer)
                answer(window);
            if (window->isVisible()) {
                if (auto* box = qobject_cast<QMessageBox*>(window))
                    box->escapeButton() ? box->escapeButton()->click() : box->reject();
                else if (auto* dialog = qobject_cast<QDialog*>(window))
                    dialog->reject();
            }
        });
    }

    std::deque<Answer> answers_;
    std::vector<Seen> seen_;
    QPointer<QWidget> last_;  // null again once that window is gone
};

inline void pressTest(CMorluxSetupDlg& dialog) { control<QPushButton>(dialog, "1024")->click(); }
inline void pressOk(CMorluxSetupDlg& dialog) { control<QPushButton>(dialog, "1")->click(); }

}  // namespace setuptest
