#pragma once

#include "shellkit/NSEItem.h"
#include "storage/RestoreFault.h"

#include <QString>

#include <sys/types.h>

class CMorluxFileItem;
class CMorluxNSEFolder;

// Temporary copies for Open and Copy live in the user's cache folder:
// $XDG_RUNTIME_DIR/morlux-tarvik (0700, gone at logout), else
// $XDG_CACHE_HOME/morlux-tarvik (or ~/.cache/...), where a list of pending
// deletions is cleared at the next start. Empty when no folder can be made.
// As root only folders of root's own are taken from the environment (a
// user's XDG_RUNTIME_DIR or HOME after su or sudo -E is passed over), and
// the folder is used only while it is root's own and 0700.
QString internetCacheFolder();
// Registers a file to be deleted at the next start (or logout).
void deleteAtNextStart(const QString& path);
// Deletes what earlier runs registered; runs once per process.
void clearPendingDeletions();
// A new path in the cache folder: a UUID in braces and the name's extension.
QString temporaryCopyPath(const QString& catalogName);

// Whom a viewer is started for: running as root, the desktop's user
// (PKEXEC_UID, else SUDO_UID, else root); otherwise this process's own user.
uid_t viewerUser();

// Starts a file with the opener command (the OPENER_COMMAND setting,
// "xdg-open" by default, looked up in PATH when it has no '/') as the
// viewer's user, not waiting for it. The file must be one that user may read.
// On failure, why (when given) says what went wrong and what to do, for a box.
bool launchProgramFile(const QString& path, QString* why = nullptr);

// A file of this process's for the viewer: the path itself when the viewer's
// user is this process's, else a new copy in that user's viewer folder,
// theirs and readable by them only. Empty when no copy could be made.
QString copyForViewer(const QString& path);

// Open: the first selected version downloaded to a new temporary copy in the
// viewer's user's folder, theirs and readable by them only (0400); false
// (message 1011) when that failed, or for a folder (browsed into).
bool openVersion(CMorluxNSEFolder& folder, const Selection& selection, QString& path);
// One version downloaded to a given file with its own progress window; the
// file has the version's rights, narrowed to the owner as root. failure,
// when given, says why it was not.
bool downloadVersion(CMorluxFileItem& item, const QString& destination, RestoreFailure* failure = nullptr);
