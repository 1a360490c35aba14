#pragma once

#include <QWidget>

class QSpinBox;

// The "Options" page: the three limits the service reads from the settings
// (versions kept per file, days after which the backups of deleted files
// go, hours between shadow-copy passes). It shows the values in force; on
// OK it writes all three, after asking when versions is 0 (which makes the
// service remove every backed-up file).
class OptionsPage : public QWidget {
    Q_OBJECT
public:
    explicit OptionsPage(QWidget* parent = nullptr);

    // False when the user did not confirm 0 versions, or a value could not
    // be written (the user is told which).
    bool saveLimits();

    QSpinBox* maxVersions() const { return maxVersions_; }
    QSpinBox* retentionDays() const { return retentionDays_; }
    QSpinBox* vssInterval() const { return vssInterval_; }

private:
    QSpinBox* maxVersions_;
    QSpinBox* retentionDays_;
    QSpinBox* vssInterval_;
};
