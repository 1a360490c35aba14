/*
 * Finds the tray program, works out which user the desktop belongs to and starts the tray as that
 * user through a replaceable launcher. A failure at either step ends in one log entry and the
 * caller's optional text.
 */
#include "setup/TrayLauncher.h"

#include "foundation/SiblingPrograms.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/UserProgramStart.h"

#include <QFile>

#include <atomic>
#include <unistd.h>

namespace traylaunch {

namespace {

bool startAsUser(uid_t user, const QString& program, const QStringList& arguments)
{
    // Arguments and program path are converted to the file system's encoding, since the platform
    // call takes byte strings.
    std::vector<std::string> list;
    for (const QString& argument : arguments)
        list.push_back(QFile::encodeName(argument).toStdString());
    return platform::startDetachedAsUser(user, QFile::encodeName(program).toStdString(), list);
}

// Atomic, so that the launcher can be exchanged while another thread reads it.
std::atomic<Launcher> gLauncher{&startAsUser};

}  // namespace

uid_t desktopUser(const QProcessEnvironment& environment, uid_t ownUser)
{
    return platform::desktopUser(environment.value(QStringLiteral("PKEXEC_UID")).toStdString(),
                                 environment.value(QStringLiteral("SUDO_UID")).toStdString(), ownUser);
}

// A null launcher brings back the default, so gLauncher can be called without a check.
void setLauncher(Launcher launcher) { gLauncher = launcher ? launcher : &startAsUser; }

bool launchTray(QString* failure)
{
    const siblings::Found tray = siblings::program(QStringLiteral("MorluxTray"));
    // Holds the lookup's reason; it is replaced only when a program was found but did not start.
    QString why = tray.why;
    if (!tray.path.isEmpty()) {
        const uid_t user = desktopUser(QProcessEnvironment::systemEnvironment(), ::geteuid());
        if (gLauncher.load()(user, tray.path, {trayLaunchArgument()}))
            return true;
        why = QStringLiteral("%1 could not be started.").arg(tray.path);
    }
    ServiceLog::instance().write("The tray program could not be started: " + why);
    if (failure)
        *failure = why;
    return false;
}

}  // namespace traylaunch
