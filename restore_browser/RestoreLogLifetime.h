#pragma once

#include <QString>

// The restore log of the last run stays until the next run truncates it or
// the computer restarts. A log is tagged with the boot it was written in; a
// browser started in a later boot deletes it.

// Tags the log at path with the current boot.
void deleteAtRestart(const QString& logPath);
// Deletes the log at path (and its tag) when its tag names an earlier boot.
// An untagged log is left alone.
void deleteIfFromEarlierBoot(const QString& logPath);
// The kernel's id of the current boot; empty when it cannot be read.
QByteArray currentBootId();
