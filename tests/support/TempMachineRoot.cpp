/*
 * Points MORLUX_ROOT at the object's temporary folder and puts the former value back on
 * destruction. Objects that overlap must end in reverse order, or the wrong value is restored.
 */
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>

TempMachineRoot::TempMachineRoot() { useAsRoot(); }

TempMachineRoot::TempMachineRoot(const QString& parent) : dir_(parent + "/machine-root-XXXXXX") { useAsRoot(); }

void TempMachineRoot::useAsRoot()
{
    const char* old = std::getenv("MORLUX_ROOT");
    // Kept apart from the value, so that a variable set to an empty string comes back empty
    // instead of unset.
    hadPrevious_ = old != nullptr;
    if (old)
        previous_ = old;
    ::setenv("MORLUX_ROOT", dir_.path().toLocal8Bit().constData(), 1);
}

TempMachineRoot::~TempMachineRoot()
{
    if (hadPrevious_)
        ::setenv("MORLUX_ROOT", previous_.constData(), 1);
    else
        ::unsetenv("MORLUX_ROOT");
}

QByteArray readFileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeFileBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}
