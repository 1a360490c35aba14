/*
 * Runs the descriptor-relative file helpers against real temporary folders: opening and making
 * paths below a folder, writing a file that gets its name only on publishing, and recognising the
 * root of a mounted volume. Apart from the volume test, each test builds its tree by path through
 * Folder, passes the helpers that folder's descriptor with relative names, then checks the outcome
 * by path again. The volume test needs a mounted ext4 loop volume instead.
 */
#include "platform/BeneathFiles.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

struct Folder {
    QTemporaryDir dir;
    // Must stay declared after dir: members initialise in order, and this one opens dir's path.
    UniqueFd fd{::open(native(dir.path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    QString path(const QString& name) const { return dir.filePath(name); }
};

// Uses lstat, so a link reports its own type rather than its target's. A failed lookup gives 0,
// which matches no file type.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(native(path).c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(BeneathFiles, NoLinkAnywhereOnTheWayIsFollowed)
{
    Folder base;
    QTemporaryDir outside;
    ASSERT_TRUE(QDir().mkpath(base.path("real/sub")));
    writeFileBytes(base.path("real/sub/file"), "mine");
    writeFileBytes(outside.filePath("secret"), "root only");
    ASSERT_EQ(::symlink(native(outside.path()).c_str(), native(base.path("linked")).c_str()), 0);
    // This link stays inside the base, so near/sub would resolve to the existing real/sub if links
    // were followed. Its refusal shows that links are rejected even when they don't escape.
    ASSERT_EQ(::symlink("real", native(base.path("near")).c_str()), 0);
    ASSERT_EQ(::symlink(native(outside.filePath("secret")).c_str(), native(base.path("real/sub/notes")).c_str()), 0);

    EXPECT_TRUE(openFolderBeneath(base.fd.get(), "real/sub").valid());
    EXPECT_TRUE(openFileBeneath(base.fd.get(), "real/sub/file", O_RDONLY).valid());
    // Covers a link out, a link within, two climbs and an absolute path. For example, real/../../x
    // goes down to real, back to the base, then above it.
    for (const char* path : {"linked", "near/sub", "../", "real/../../x", "/etc"}) {
        EXPECT_FALSE(openFolderBeneath(base.fd.get(), path).valid()) << path;
        // Had "linked" been followed, this would have created "new" in the outside folder, which
        // the last check looks for.
        EXPECT_FALSE(makeFoldersBeneath(base.fd.get(), std::string(path) + "/new", 0755).valid()) << path;
    }
    EXPECT_FALSE(openFileBeneath(base.fd.get(), "linked/secret", O_RDONLY).valid());
    EXPECT_FALSE(openFileBeneath(base.fd.get(), "real/sub/notes", O_RDONLY).valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(QFileInfo::exists(outside.filePath("new")));
}

TEST(BeneathFiles, OnlyRegularFilesOpenAsFiles)
{
    Folder base;
    // A plain blocking read-only open of a FIFO waits for a writer, and there is none here, so the
    // helper must refuse it without hanging.
    ASSERT_EQ(::mkfifo(native(base.path("fifo")).c_str(), 0666), 0);
    ASSERT_TRUE(QDir().mkpath(base.path("folder")));
    struct stat st {};
    EXPECT_FALSE(openFileBeneath(base.fd.get(), "fifo", O_RDONLY, &st).valid());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(openFileBeneath(base.fd.get(), "folder", O_RDONLY).valid());
    EXPECT_EQ(errno, EISDIR);
    // Creating a device node needs privilege, so this case runs only as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod(native(base.path("null")).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        EXPECT_FALSE(openFileBeneath(base.fd.get(), "null", O_RDONLY).valid());
    }
}

TEST(BeneathFiles, MadeFoldersHaveTheirModeWhateverTheUmask)
{
    Folder base;
    // With this umask a plain mkdir asking for 0750 would yield 0750 & ~077 = 0700. The umask is
    // process-wide, so it is restored before any assertion can return early.
    const mode_t previous = ::umask(077);
    bool made = false;
    UniqueFd folder = makeFoldersBeneath(base.fd.get(), "a/b/c", 0750, &made);
    ::umask(previous);
    ASSERT_TRUE(folder.valid());
    EXPECT_TRUE(made);
    EXPECT_EQ(modeOf(base.path("a/b/c")) & 07777, 0750u);
    // Existing folders still count as success; made goes from true back to false because nothing
    // new was created.
    EXPECT_TRUE(makeFoldersBeneath(base.fd.get(), "a/b/c", 0750, &made).valid());
    EXPECT_FALSE(made);
}

TEST(BeneathFiles, PrivateFileReplacesALinkAtItsNameAndNeverWritesThroughIt)
{
    Folder base;
    QTemporaryDir outside;
    writeFileBytes(outside.filePath("target"), "precious");
    ASSERT_EQ(::symlink(native(outside.filePath("target")).c_str(), native(base.path("name")).c_str()), 0);

    PrivateFile file = PrivateFile::create(base.fd.get(), 0600);
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    ASSERT_TRUE(file.setOwnerAndMode(FileOwner{}, 0640));
    // Comes after the write, since writing would set the modification time to the present.
    ASSERT_TRUE(file.setModificationTime(1000000000, 5));
    // Nothing visible under any name before it is published.
    EXPECT_EQ(QDir(base.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"name"});
    // The name is already taken by the link, so publishing has to replace the link itself and
    // leave its target alone.
    ASSERT_TRUE(file.publish("name"));

    EXPECT_EQ(readFileBytes(outside.filePath("target")), "precious");
    EXPECT_TRUE(S_ISREG(modeOf(base.path("name"))));
    EXPECT_EQ(modeOf(base.path("name")) & 07777, 0640u);
    EXPECT_EQ(readFileBytes(base.path("name")), "new");
    EXPECT_EQ(QFileInfo(base.path("name")).lastModified().toSecsSinceEpoch(), 1000000000);
    EXPECT_EQ(QDir(base.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"name"});
}

TEST(BeneathFiles, UnpublishedFileLeavesNothingAndAFolderIsNeverReplaced)
{
    Folder base;
    ASSERT_TRUE(QDir().mkpath(base.path("folder")));
    {
        // The inner scope destroys the unpublished file before the folder is listed.
        PrivateFile file = PrivateFile::create(base.fd.get(), 0600);
        ASSERT_TRUE(file.valid());
        EXPECT_FALSE(file.publish("folder"));
        EXPECT_FALSE(file.publish("a/b"));
    }
    EXPECT_EQ(QDir(base.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"folder"});
}

TEST(BeneathFiles, VolumeRootIsOnlyAMountedFilesystemsRoot)
{
    LoopVolume volume(LoopVolume::Type::Ext4, "4f0b9d61-8d55-4a53-9c1e-0b1c2d3e4f51");
    SKIP_UNLESS_VOLUME(volume);
    ASSERT_TRUE(QDir().mkpath(volume.mountPoint() + "/sub"));
    {
        // The scope ends root's life before the unmount, which would fail as busy while something
        // on the volume was still open.
        const VolumeRoot root = VolumeRoot::open(native(volume.mountPoint()));
        ASSERT_TRUE(root.valid());
        EXPECT_FALSE(VolumeRoot::open(native(volume.mountPoint() + "/sub")).valid());
        EXPECT_EQ(root.relativePath(native(volume.mountPoint() + "/sub/x")), "sub/x");
        // The mount point itself gives an empty path, which is a result, unlike the two refusals
        // below.
        EXPECT_EQ(root.relativePath(native(volume.mountPoint())), "");
        // Shares the mount point's leading characters but names a sibling, so a bare string prefix
        // match isn't enough.
        EXPECT_FALSE(root.relativePath(native(volume.mountPoint() + "x/y")));
        EXPECT_FALSE(root.relativePath(native(volume.mountPoint() + "/a/../../etc")));
    }
    const QString mountPoint = volume.mountPoint();
    ASSERT_TRUE(volume.unmount());
    // Makes sure the folder exists, so the refusal below comes from nothing being mounted there
    // and not from a missing path.
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    EXPECT_FALSE(VolumeRoot::open(native(mountPoint)).valid());
    QDir().rmdir(mountPoint);
}

}  // namespace
