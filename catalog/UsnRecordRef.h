#pragma once

#include "platform/ChangeJournal.h"

#include <QString>

// What a listener receives for each journal or volume-table record; record
// points into the reader's buffer and is valid only during the call.
struct UsnRecordRef {
    QString drive;  // the volume's mount point, as the caller named it
    QString name;
    const platform::JournalRecord* record = nullptr;
};
