#pragma once

// Runs the command-line host (MorluxNSEHost) of the build tree as a separate
// process, one command per run, with this process's environment (machine
// root and user configuration included).

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

struct HostRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

inline QString hostPath()
{
    const QString binaryDir = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    if (binaryDir.isEmpty())
        return QCoreApplication::applicationDirPath() + "/../restore_browser/MorluxNSEHost";
    return binaryDir + "/restore_browser/MorluxNSEHost";
}

// Waits for a started host and collects what it said.
inline HostRun finishHost(QProcess& process, int timeoutMs = 60000)
{
    process.waitForFinished(timeoutMs);
    return HostRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                   QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

inline HostRun runHost(const QStringList& arguments, int timeoutMs = 60000)
{
    QProcess process;
    process.start(hostPath(), arguments);
    return finishHost(process, timeoutMs);
}
