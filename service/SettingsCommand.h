#pragma once

#include <QStringList>
#include <QTextStream>

// The morlux-settings command: lists, prints and sets the system's settings
// in the registry, each by its name, with its type checked, so nobody writes
// a value file by hand.
//
//   morlux-settings list
//   morlux-settings get NAME [--show-secret]
//   morlux-settings set NAME VALUE
//   morlux-settings set MAX_VERSIONS 0 [--yes]
//   morlux-settings set SECRET_NAME        (the value: one line on input)
//
// Secrets (store passwords, the data pass phrase) are never printed, except
// by `get NAME --show-secret` run as root, and never taken from the command
// line, which every user of the machine can read: they are read from input
// (the descriptor input, standard input for the program), unechoed when it
// is a terminal. Store passwords are saved protected with the machine key, as
// the setup program saves them. Store hosts and the certificate file are
// checked as the stores check them; a share location set as NAS_HOST clears
// NAS_LOCAL_FOLDER, and a store type whose databases protect no folder is
// said so (on out). MAX_VERSIONS 0, the clean-up mode that removes every
// backed-up file, is set only with --yes or when confirmed at a terminal
// (input); otherwise it is refused with that reason. Returns the exit code: 0 done, 1 failed, 2 usage.
int runSettingsCommand(const QStringList& arguments, QTextStream& out, QTextStream& err, int input = 0);
