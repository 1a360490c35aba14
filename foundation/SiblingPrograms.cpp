/*
 * Resolves a program or module name to a path by trying a fixed sequence of places, starting from
 * the folder of the calling code. programFrom and moduleFrom both go through inProduct, which
 * looks in the installed tree and then in the build tree, and they part only in the last resort:
 * PATH for a program, the folder itself for a module. Each place that fails is gathered in a list
 * from which notFound words the reason. Nothing is remembered between calls, so every lookup asks
 * the file system again.
 */
#include "foundation/SiblingPrograms.h"

#include "foundation/PathHelpers.h"
#include "foundation/ProductLayout.h"
#include "foundation/ProgramFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace siblings {

namespace {

// The prefix of the installed tree the folder is the bin or module folder
// of; empty when it is neither.
QString installedPrefix(const QString& folder)
{
    // The '/' in front makes the match cover whole path components: for a relative folder "bin",
    // "/opt/x/bin" gives "/opt/x" while "/opt/xbin" does not match. The folder must come without a
    // trailing slash.
    for (const char* relative : {MORLUX_INSTALL_BINDIR, MORLUX_INSTALL_MODULEDIR}) {
        const QString suffix = '/' + QString::fromUtf8(relative);
        if (folder.endsWith(suffix))
            return folder.left(folder.size() - suffix.size());
    }
    return {};
}

bool isInsideBuildTree(const QString& folder)
{
    // canonicalFilePath is empty when the build folder does not exist. Without the isEmpty check
    // the prefix would then be "/" and every absolute path would count as inside the build tree.
    const QString build = QFileInfo(QString::fromUtf8(MORLUX_BUILD_DIR)).canonicalFilePath();
    return !build.isEmpty() && (folder == build || folder.startsWith(build + '/'));
}

QString buildTreePath(const QString& name)
{
    for (const BuildTreeFile& file : kBuildTreeFiles) {
        if (name == QString::fromUtf8(file.name))
            return QString::fromUtf8(file.path);
    }
    return {};
}

bool isProgram(const QString& path)
{
    // isFile is needed as well, because a directory with search permission also counts as
    // executable.
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

bool isModule(const QString& path) { return QFileInfo(path).isFile(); }

// The installed tree's folder, else the build tree's file; the places
// looked at are added to tried.
QString inProduct(const QString& folder, const QString& name, const char* installedFolder,
                  bool (*usable)(const QString&), QStringList& tried)
{
    const QString from = withoutTrailingSlash(folder);
    const QString prefix = installedPrefix(from);
    if (!prefix.isEmpty()) {
        const QString path = prefix + '/' + QString::fromUtf8(installedFolder) + '/' + name;
        if (usable(path))
            return path;
        tried << path;
    }
    // Not an else: a tree installed inside the build tree that lacks the file still falls through
    // to the build tree's own copy.
    if (isInsideBuildTree(from)) {
        const QString path = buildTreePath(name);
        if (!path.isEmpty() && usable(path))
            return path;
        if (!path.isEmpty())
            tried << path;
    }
    return {};
}

QString notFound(const QString& name, const QStringList& tried, bool onPath)
{
    // Only a program can get here with an empty list, since moduleFrom adds the place beside the
    // program before it asks for the text.
    if (tried.isEmpty())
        return name + QStringLiteral(" was not found on PATH.");
    return name + QStringLiteral(" was not found: not at ") + tried.join(QStringLiteral(", not at ")) +
           (onPath ? QStringLiteral(", nor on PATH.") : QStringLiteral("."));
}

}  // namespace

Found programFrom(const QString& folder, const QString& name)
{
    QStringList tried;
    const QString path = inProduct(folder, name, MORLUX_INSTALL_BINDIR, &isProgram, tried);
    if (!path.isEmpty())
        return {path, {}};
    const QString onPath = QStandardPaths::findExecutable(name);
    if (!onPath.isEmpty())
        return {onPath, {}};
    return {{}, notFound(name, tried, true)};
}

Found moduleFrom(const QString& folder, const QString& fileName)
{
    QStringList tried;
    const QString path = inProduct(folder, fileName, MORLUX_INSTALL_MODULEDIR, &isModule, tried);
    if (!path.isEmpty())
        return {path, {}};
    // Outside both trees, the module beside the program.
    const QString beside = withoutTrailingSlash(folder) + '/' + fileName;
    if (isModule(beside))
        return {beside, {}};
    tried << beside;
    return {{}, notFound(fileName, tried, false)};
}

Found program(const QString& name) { return programFrom(exeFolder(), name); }

Found module(const QString& fileName) { return moduleFrom(exeFolder(), fileName); }

QString modulePath(const QString& fileName)
{
    // exeFolder() is joined to the name with no separator, so it has to end with '/'.
    const Found found = module(fileName);
    return found.path.isEmpty() ? exeFolder() + fileName : found.path;
}

bool start(const QString& name, const QStringList& arguments, QString* why)
{
    const Found found = program(name);
    if (found.path.isEmpty()) {
        if (why)
            *why = found.why;
        return false;
    }
    QProcess process;
    process.setProgram(found.path);
    process.setArguments(arguments);
    // The detached process outlives this local QProcess; the object is still needed after a
    // failure for its errorString.
    if (process.startDetached())
        return true;
    if (why)
        *why = QStringLiteral("%1 could not be started: %2").arg(found.path, process.errorString());
    return false;
}

QString launchFailureText(const QString& caption, const QString& why)
{
    return QStringLiteral("\"%1\" could not be opened.\n%2").arg(caption, why);
}

}  // namespace siblings
