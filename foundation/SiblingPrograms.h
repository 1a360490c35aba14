#pragma once

#include <QString>
#include <QStringList>

// Where the product's other programs and modules are, for the program or
// module running this code, by one rule: in an installed tree, that tree's
// bin and module folders (found from this code's own place, so a tree moved
// elsewhere still finds itself); in the build tree, each one's build folder;
// a program is then looked for on PATH as well.
namespace siblings {

struct Found {
    QString path;  // empty when nothing was found
    QString why;   // what was looked at, when nothing was found
};

// name: a program's file name ("MorluxOptions").
Found program(const QString& name);
// fileName: a module's file name ("libMorluxNSE.so").
Found module(const QString& fileName);
// The module's path by the rule; when it is not found, the path beside this
// program, so that loading it reports the module missing.
QString modulePath(const QString& fileName);

// The same rule for code in the given folder (with or without a trailing
// '/'), for the tests of the rule.
Found programFrom(const QString& folder, const QString& name);
Found moduleFrom(const QString& folder, const QString& fileName);

// Starts the program detached, with no arguments of the caller's shell;
// false with the reason when it was not found or could not be started.
bool start(const QString& name, const QStringList& arguments, QString* why);

// What a menu entry that starts a program tells the user when the start
// failed: the entry's caption, then the reason on a line of its own.
QString launchFailureText(const QString& caption, const QString& why);

}  // namespace siblings
