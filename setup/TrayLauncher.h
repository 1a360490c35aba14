#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Starts the tray program when the setup dialog closes. The setup runs as
// root, the tray belongs to the desktop user: it is started as the user
// pkexec (or sudo) was asked by, and as this process's own user otherwise.
namespace traylaunch {

// The user the desktop belongs to: PKEXEC_UID, else SUDO_UID, else ownUser.
uid_t desktopUser(const QProcessEnvironment& environment, uid_t ownUser);

// How the tray is started; tests put a recorder in its place.
using Launcher = bool (*)(uid_t user, const QString& program, const QStringList& arguments);
void setLauncher(Launcher launcher);

// The product's MorluxTray (foundation/SiblingPrograms) with the launch
// argument; false with the reason, also logged, when it was not started.
bool launchTray(QString* failure = nullptr);

}  // namespace traylaunch
