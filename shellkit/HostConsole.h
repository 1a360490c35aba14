#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTextStream>

// What the hosts of shell modules share: their standard output and error as
// text streams.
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

}  // namespace platform
