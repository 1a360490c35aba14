#pragma once

#include "options/LimitsWriter.h"

#include <QWidget>

class QLabel;
class QSpinBox;

// The "Options" page: the three limits the service reads from the settings
// (versions kept per file, days after which the backups of deleted files
// go, hours between shadow-copy passes), each within its bounds. It shows
// the values in force; a stored value outside the bounds is shown at the
// nearest bound, said so, and kept unless its field is changed. The sheet
// asks confirmLimits() before it saves anything, then writes limits().
class OptionsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxVersionsLimit = 10000;
    static constexpr int kRetentionDaysLimit = 36500;
    static constexpr int kVssIntervalLimit = 8760;

    explicit OptionsPage(QWidget* parent = nullptr);

    // Asks when versions is 0 (which makes the service remove every
    // backed-up file); false when the user did not answer Yes.
    bool confirmLimits();
    Limits limits() const;

    QSpinBox* maxVersions() const { return maxVersions_.field; }
    QSpinBox* retentionDays() const { return retentionDays_.field; }
    QSpinBox* vssInterval() const { return vssInterval_.field; }

private:
    struct LimitField {
        QSpinBox* field = nullptr;
        QLabel* note = nullptr;  // shown while a stored value outside the bounds is kept
        int inForce = 0;
        bool edited = false;
    };
    LimitField makeField(const char* name, int inForce, int minimum, int maximum);
    static int valueOf(const LimitField& limit);

    LimitField maxVersions_;
    LimitField retentionDays_;
    LimitField vssInterval_;
};
