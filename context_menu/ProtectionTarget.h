#pragma once

#include <QString>
#include <QStringList>

// Whether the service could protect a folder: a folder of its own name (no
// link on the way to it) on a mounted volume the service protects, outside
// the data folder, whose inode can be read.

// Why the folder cannot be protected, as a sentence for the log; empty when
// it can.
QString protectionRefusal(const QString& path);
// True when there are paths and every one of them can be protected.
bool canOfferProtection(const QStringList& paths);
