// The one rule by which programs and modules find the product's others: the
// installed tree's folders from their own place, the build tree's folders,
// then PATH; a program found nowhere says where it was looked for.

#include "foundation/SiblingPrograms.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Parent folders are made first, since QFile::open makes none. The permissions are set outright
// after the close, whatever the umask: 0700 for an executable, 0600 otherwise.
void makeFile(const QString& path, bool executable)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                        (executable ? QFileDevice::ExeOwner : QFileDevice::Permissions()));
}

}  // namespace

TEST(SiblingPrograms, FromTheBuildTreeEachProgramAndModuleIsInItsOwnBuildFolder)
{
    // Programs are compared by their whole path, modules by the last folder and file name alone.
    EXPECT_EQ(siblings::program("MorluxOptions").path, MORLUX_OPTIONS_PATH);
    EXPECT_EQ(siblings::program("MorluxSetup").path, MORLUX_SETUP_PATH);
    EXPECT_EQ(siblings::program("MorluxTray").path, MORLUX_TRAY_PATH);
    EXPECT_TRUE(siblings::module("libMorluxNSE.so").path.endsWith("/restore_browser/libMorluxNSE.so"));
    EXPECT_TRUE(siblings::module("libMorluxCtxMenuExt.so").path.endsWith("/context_menu/libMorluxCtxMenuExt.so"));
}

TEST(SiblingPrograms, AnInstalledTreeFindsItselfWhereverItLies)
{
    QTemporaryDir tree;
    const QString bin = tree.path() + "/usr/bin";
    const QString modules = tree.path() + "/usr/lib/morlux";
    makeFile(bin + "/MorluxOptions", true);
    makeFile(modules + "/libMorluxNSE.so", false);
    // The search may start in the program folder, with or without a closing slash, or in the
    // module folder; all three starts must lead to the same tree.
    for (const QString& from : {bin, bin + '/', modules}) {
        EXPECT_EQ(siblings::programFrom(from, "MorluxOptions").path, bin + "/MorluxOptions") << from.toStdString();
        EXPECT_EQ(siblings::moduleFrom(from, "libMorluxNSE.so").path, modules + "/libMorluxNSE.so")
            << from.toStdString();
    }
    // A file that cannot be run is no program.
    makeFile(bin + "/MorluxSetup", false);
    // The path need not be empty: having passed over this file, the search goes on to other places
    // and may find a program there.
    EXPECT_NE(siblings::programFrom(bin, "MorluxSetup").path, bin + "/MorluxSetup");
}

TEST(SiblingPrograms, OutsideBothTreesPathIsAskedAndAMissingProgramSaysWhereItWasLookedFor)
{
    QTemporaryDir tree;
    QTemporaryDir onPath;
    makeFile(onPath.path() + "/MorluxProbeProgram", true);
    // PATH belongs to the whole process, so it is put back before the lookups that must fail. The
    // checks in between are EXPECT, which do not leave the test early.
    const QByteArray previous = qgetenv("PATH");
    qputenv("PATH", onPath.path().toLocal8Bit() + ':' + previous);
    // Nothing was created under this tree, so PATH alone can answer.
    EXPECT_EQ(siblings::programFrom(tree.path() + "/usr/bin", "MorluxProbeProgram").path,
              onPath.path() + "/MorluxProbeProgram");
    EXPECT_EQ(siblings::programFrom("/nonexistent/elsewhere", "MorluxProbeProgram").path,
              onPath.path() + "/MorluxProbeProgram");
    qputenv("PATH", previous);

    const siblings::Found missing = siblings::programFrom(tree.path() + "/usr/bin", "MorluxNoSuchProgram");
    EXPECT_TRUE(missing.path.isEmpty());
    EXPECT_EQ(missing.why, "MorluxNoSuchProgram was not found: not at " + tree.path() +
                               "/usr/bin/MorluxNoSuchProgram, nor on PATH.");
    // From usr/bin the module is sought one level up and then down in lib/morlux, and the reason
    // names that place.
    const siblings::Found noModule = siblings::moduleFrom(tree.path() + "/usr/bin", "libNoSuch.so");
    EXPECT_TRUE(noModule.path.isEmpty());
    EXPECT_TRUE(noModule.why.contains(tree.path() + "/usr/lib/morlux/libNoSuch.so")) << noModule.why.toStdString();

    QString why;
    // On failure the reason comes back through the pointer; launchFailureText then puts it on a
    // second line below the quoted name.
    EXPECT_FALSE(siblings::start("MorluxNoSuchProgram", {}, &why));
    EXPECT_EQ(why, "MorluxNoSuchProgram was not found on PATH.");
    EXPECT_EQ(siblings::launchFailureText("Tarvik Settings", why), "\"Tarvik Settings\" could not be opened.\n" + why);
}
