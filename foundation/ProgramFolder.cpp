/*
 * Finds the running module's folder from the address of a function inside it, and the machine's
 * name, with fixed results on failure.
 */
#include "foundation/ProgramFolder.h"

#include "platform/ModulePath.h"

#include <climits>
#include <unistd.h>

QString exeFolder()
{
    const QString path = QString::fromStdString(platform::modulePathOf(reinterpret_cast<const void*>(&exeFolder)));
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QString() : path.left(slash + 1);
}

QString hostName()
{
    // The last byte is kept from gethostname, so the text stays terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return QStringLiteral("NotIMplemenetd");
    return QString::fromLatin1(name);
}
