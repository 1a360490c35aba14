#pragma once

// The command-line host run as a program of its own, one process per command.

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace hostprocess {

inline QString path()
{
    const QString binaryDir = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    if (binaryDir.isEmpty())
        return QCoreApplication::applicationDirPath() + "/../restore_browser/MorluxNSEHost";
    return binaryDir + "/restore_browser/MorluxNSEHost";
}

struct Run {
    int exitCode = -1;
    QString output;
    QString errors;
};

inline Run run(const QStringList& arguments)
{
    QProcess process;
    process.start(path(), arguments);
    process.waitForFinished(60000);
    return Run{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
               QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

}  // namespace hostprocess
