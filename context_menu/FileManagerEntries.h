#pragma once

#include <QString>
#include <QStringList>

// The file managers' own entries that call the context-menu host with the
// selected folders: a Dolphin service menu, Nemo actions and a Nautilus
// extension, each a plain file below the machine root. The host then builds
// the extension's menu and refuses an entry the menu does not offer.

// The files written, as paths below the machine root.
QStringList fileManagerEntryPaths();
// Writes every entry (each file whole, world-readable); false when one failed.
bool installFileManagerEntries(const QString& hostPath);
void removeFileManagerEntries();

// The text of an argument in a desktop file's Exec line: quoted when it needs
// it, with the escapes of both the Exec field and the key file.
QString desktopExecArgument(const QString& argument);
