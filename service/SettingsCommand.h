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
//
// Secrets (store passwords, the data pass phrase) are never printed, except
// by `get NAME --show-secret` run as root. Store passwords are saved
// protected with the machine key, as the setup program saves them. Returns
// the exit code: 0 done, 1 failed, 2 usage.
int runSettingsCommand(const QStringList& arguments, QTextStream& out, QTextStream& err);
