#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/SiblingPrograms.h"
#include "platform/MachineRoot.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>

#include <atomic>

namespace {

void startDetached(const QString& programPath)
{
    QProcess::startDetached(programPath, {});
}

std::atomic<SetupLauncher> gSetupLauncher{&startDetached};

// The program's path by the product's rule; its bare name, for PATH when it
// runs, when it is not found now.
QString productProgram(const QString& name)
{
    const siblings::Found found = siblings::program(name);
    return found.path.isEmpty() ? name : found.path;
}

// Quotes a program path the way a desktop entry's Exec line reads it: inside
// double quotes, '"', '`', '$' and '\' get a backslash.
QString quotedProgram(const QString& path)
{
    QString quoted;
    for (const QChar c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return '"' + quoted + '"';
}

// A desktop entry's string values unescape '\\' once more, and '%' starts a
// field code.
QString desktopExecValue(const QString& commandLine)
{
    QString value = commandLine;
    value.replace('\\', "\\\\");
    value.replace('%', "%%");
    return value;
}

QString runKeyPath() { return QString::fromLatin1(settings::kRunKey); }

bool writeAutostartEntry(const QString& commandLine)
{
    const QString path = trayAutostartFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString entry = "[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Morlux Tarvik Tray\n"
                          "Exec=" + desktopExecValue(commandLine) + "\n"
                          "NoDisplay=true\n";
    file.write(entry.toUtf8());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    return file.commit();
}

}  // namespace

QString trayLaunchArgument()
{
    return QStringLiteral("/5096318");
}

QString trayAutoRunCommand()
{
    return quotedProgram(productProgram(QStringLiteral("MorluxTray"))) + " " + trayLaunchArgument();
}

QString trayAutostartFilePath()
{
    return QString::fromStdString(platform::systemPath("/etc/xdg/autostart/morlux-tarvik-tray.desktop"));
}

void setSetupLauncher(SetupLauncher launcher)
{
    gSetupLauncher = launcher ? launcher : &startDetached;
}

bool writeTrayAutoRun()
{
    bool wasAbsent = true;
    try {
        RegistryKey key;
        // A fresh registry has no Run key yet: it is made on first use.
        if (key.openOrCreate(runKeyPath()) != platform::ErrorSuccess)
            return false;
        wasAbsent = !key.readValue(settings::kTrayRunValue).isText();
        const QString command = trayAutoRunCommand();
        key.writeText(settings::kTrayRunValue, command);
        key.close();
        writeAutostartEntry(command);
    } catch (...) {
        ServiceLog::instance().write("Exception in addTray2AutoRun");
    }
    return wasAbsent;
}

void addTray2AutoRun()
{
    if (writeTrayAutoRun())
        gSetupLauncher.load()(productProgram(QStringLiteral("MorluxSetup")));
}

void removeTrayAutoRun()
{
    try {
        RegistryKey key;
        if (key.open(runKeyPath(), KeyAllAccess) == platform::ErrorSuccess)
            key.deleteValue(settings::kTrayRunValue);
        QFile::remove(trayAutostartFilePath());
    } catch (...) {
    }
}
