#include "foundation/HomeCacheFolders.h"

#include <QStringList>

#include <initializer_list>

namespace {

// A folder below the home folder, given name by name; "*" stands for any one
// name (a browser profile, a program's own folder).
using Pattern = std::initializer_list<const char*>;

const Pattern kHomeFolders[] = {
    {".cache"},
    {".thumbnails"},
    {".local", "share", "Trash"},
    {".mozilla", "firefox", "*", "cache2"},
    {".config", "*", "Cache"},
};

// Folders of the browser engine that many desktop programs carry, at any
// depth of a home folder.
const char* const kNamesAnywhere[] = {"GPUCache", "Code Cache"};

// The names of the path from index `at` on begin with the pattern's folders
// and go on below them.
bool holdsFolder(const QStringList& names, qsizetype at, const Pattern& pattern)
{
    if (names.size() - at <= static_cast<qsizetype>(pattern.size()))
        return false;
    for (const char* name : pattern) {
        if (qstrcmp(name, "*") != 0 && names.at(at) != QLatin1String(name))
            return false;
        ++at;
    }
    return true;
}

}  // namespace

bool isInHomeCacheFolder(const QString& pathInHomes)
{
    const QStringList names = pathInHomes.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // names[0] is the home folder itself.
    for (const Pattern& pattern : kHomeFolders) {
        if (holdsFolder(names, 1, pattern))
            return true;
    }
    for (qsizetype at = 1; at + 1 < names.size(); ++at) {
        for (const char* name : kNamesAnywhere) {
            if (names.at(at) == QLatin1String(name))
                return true;
        }
    }
    return false;
}
