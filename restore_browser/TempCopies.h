#pragma once

#include "platform/shellkit/NSEItem.h"

#include <QString>

class CMorluxFileItem;
class CMorluxNSEFolder;

// Temporary copies for Open and Copy live in the user's cache folder:
// $XDG_RUNTIME_DIR/morlux-tarvik (0700, gone at logout), else
// $XDG_CACHE_HOME/morlux-tarvik (or ~/.cache/...), where a list of pending
// deletions is cleared at the next start. Empty when no folder can be made.
QString internetCacheFolder();
// Registers a file to be deleted at the next start (or logout).
void deleteAtNextStart(const QString& path);
// Deletes what earlier runs registered; runs once per process.
void clearPendingDeletions();
// A new path in the cache folder: a UUID in braces and the name's extension.
QString temporaryCopyPath(const QString& catalogName);

// Starts a file with the opener command (the OPENER_COMMAND setting,
// "xdg-open" by default), not waiting for it.
bool launchProgramFile(const QString& path);

// Open: the first selected version downloaded to a new read-only temporary
// copy; false (message 1011) when that failed, or for a folder (browsed into).
bool openVersion(CMorluxNSEFolder& folder, const Selection& selection, QString& path);
// One version downloaded to a given file with its own progress window.
bool downloadVersion(CMorluxFileItem& item, const QString& destination);
