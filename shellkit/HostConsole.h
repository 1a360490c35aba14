#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTextStream>

// What the hosts of shell modules share: their standard output and error as
// text streams, and the path of a module file beside the host's own program.
namespace platform {

inline QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

inline QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

inline QString besideHost(const char* moduleFileName)
{
    return QCoreApplication::applicationDirPath() + "/" + moduleFileName;
}

}  // namespace platform
