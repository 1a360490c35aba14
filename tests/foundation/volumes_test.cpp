/*
 * Checks how mounted filesystems are listed and named, how paths are split into drive and rest,
 * and how file attributes are packed into text. The text rules are tested on plain strings; the
 * volume rules need real filesystems, which are made on loop devices with fixed UUIDs and mounted
 * for one test at a time. A UUID goes in through mkfs and must come back as a volume name in
 * braces, as a volume id with underscores, and as the key that leads to the mount point. Objects
 * that mount something are declared after what they are mounted from or onto, so that they are
 * undone in reverse order.
 */
#include "foundation/DriveVolumeMap.h"
#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/MorluxException.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// UUIDs of this file's volumes only: two filesystems with one UUID cannot be
// mounted side by side, and other suites mount volumes at the same time.
const QString kExt4Uuid = QStringLiteral("5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8001");
// Mounted together with another ext4 volume in the bind mount test, so it needs an id of its own.
const QString kExt4OtherUuid = QStringLiteral("5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8002");
// Upper case here, while the listing must give the id in lower case.
const QString kXfsUuid = QStringLiteral("5E771A90-0C1D-4E2F-8A3B-4C5D6E7F8003");
const QString kBtrfsUuid = QStringLiteral("5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8004");
// CTest runs the tests of one file side by side: each test has its own.
const QString kBindExt4Uuid = QStringLiteral("5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8005");
const QString kAttributesUuid = QStringLiteral("5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8006");
const QString kSubvolumeUuid = QStringLiteral("5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8007");
// Given one after the other to the same loop device.
const QString kRemadeUuids[] = {QStringLiteral("5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8008"),
                                QStringLiteral("5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8009")};

// Builds the expected volume id without the functions under test: "5e771a90-0c1d-..." becomes
// "5e771a90_0c1d_...".
QString volidOf(const QString& uuid) { return uuid.toLower().replace('-', '_'); }

// Lists the volumes anew on each call and compares the root as text, so the caller must pass the
// mount point with its closing slash.
std::optional<VolumeInfo> listedAt(const QString& root)
{
    QList<VolumeInfo> volumes;
    listVolumes(volumes);
    for (const VolumeInfo& v : volumes) {
        if (v.root == root)
            return v;
    }
    return std::nullopt;
}

// Counting by id leaves out volumes that other tests have mounted at the same moment.
int countListedWithId(const QString& volid)
{
    QList<VolumeInfo> volumes;
    listVolumes(volumes);
    int n = 0;
    for (const VolumeInfo& v : volumes)
        n += volumeIdFromGuidName(v.guidName) == volid;
    return n;
}

// A bind mount that goes away with the object.
class BindMount {
public:
    // Both folders must exist beforehand. A failed mount is only remembered, so the test has to
    // ask mounted() before it relies on the second path.
    BindMount(const QString& from, const QString& to) : to_(to)
    {
        mounted_ = runCommand("mount", {"--bind", from, to});
    }
    // Declare the object after the QTemporaryDir that holds its target: the bind is then gone
    // before that folder is deleted recursively, which would otherwise reach the files of the
    // volume itself.
    ~BindMount()
    {
        if (mounted_)
            runCommand("umount", {to_});
    }
    bool mounted() const { return mounted_; }

private:
    QString to_;
    bool mounted_ = false;
};

// The fields in the order of the packed block: 4 + 3 * 8 + 2 * 4 = 36 bytes. The struct itself may
// hold padding, so it is filled field by field and not copied over the bytes.
struct AttributeBlock {
    uint32_t attributes;
    uint64_t creation, access, write;
    uint32_t sizeHigh, sizeLow;
};

// A block of the wrong length fails the test and gives all zeros, so nothing is read past its end.
// EXPECT is used because ASSERT cannot stand in a function that returns a value.
AttributeBlock decode(const QString& text)
{
    const QByteArray b = QByteArray::fromBase64(text.toLatin1());
    EXPECT_EQ(b.size(), 36);
    if (b.size() != 36)
        return {};
    // The 64-bit values start at offsets 4, 12 and 20, which need not be aligned;
    // qFromLittleEndian reads from such addresses. The high half of the size comes before the low
    // half.
    const char* p = b.constData();
    return {qFromLittleEndian<uint32_t>(p), qFromLittleEndian<uint64_t>(p + 4), qFromLittleEndian<uint64_t>(p + 12),
            qFromLittleEndian<uint64_t>(p + 20), qFromLittleEndian<uint32_t>(p + 28),
            qFromLittleEndian<uint32_t>(p + 32)};
}

// Counts steps of 100 ns from the year 1601 instead of seconds from 1970. A time of 1 s and 250 ns
// gives 10000000 + 2 steps, plus the offset: 116444736010000002. The remaining 50 ns are cut off.
uint64_t fileTime(const statx_timestamp& t)
{
    return uint64_t(t.tv_sec) * 10000000ull + t.tv_nsec / 100 + 116444736000000000ull;
}

}  // namespace

TEST(VolumeText, VolumeIdsHaveOneFormOnly)
{
    EXPECT_EQ(volumeIdFromGuidName("\\\\?\\Volume{4C1B02C1-D990-11DC-99AE-806E6F6E6963}\\"),
              "4c1b02c1_d990_11dc_99ae_806e6f6e6963");
    // In turn: no braces, far too short, a last group of 11 digits, no closing brace, other signs
    // in place of hyphens, and letters that are not hexadecimal. Each must give an empty id, not a
    // shortened or repaired one.
    for (const char* bad : {"\\\\?\\Volume4C1B02C1\\", "{abc}", "{4c1b02c1-d990-11dc-99ae-806e6f6e696}",
                            "{4c1b02c1-d990-11dc-99ae-806e6f6e6963", "{4c1b02c1'd990;11dc-99ae-806e6f6e6963}",
                            "{4c1b02c1-d990-11dc-99ae-806e6f6e69zz}"})
        EXPECT_EQ(volumeIdFromGuidName(bad), "") << bad;
    // Only the form that volumeIdFromGuidName produces passes: lower case, underscores and nothing
    // after it. Two spellings of one volume would otherwise count as two ids.
    EXPECT_TRUE(isVolumeId("4c1b02c1_d990_11dc_99ae_806e6f6e6963"));
    EXPECT_FALSE(isVolumeId("4C1B02C1_D990_11DC_99AE_806E6F6E6963"));
    EXPECT_FALSE(isVolumeId("4c1b02c1_d990_11dc_99ae_806e6f6e6963'"));
    EXPECT_EQ(driveOfVolumeId("x' OR 1=1 --"), "");
}

TEST(VolumeText, PathTextHelpers)
{
    // A folder must end at a slash to match: "/data" is a text prefix of "/database/x" and of
    // "/data2", yet holds neither. A folder counts as under itself, a closing slash makes no
    // difference, and case does.
    const struct {
        const char* folder;
        const char* path;
        bool under;
    } cases[] = {{"/data", "/database/x", false}, {"/data", "/data/x", true}, {"/", "/x", true},
                 {"/data", "/Data/x", false},     {"/data/", "/data/x", true}, {"/data", "/data", true},
                 {"/data", "/data2", false}};
    for (const auto& c : cases)
        EXPECT_EQ(isUnderPath(c.folder, c.path), c.under) << c.folder << " " << c.path;
    // The closing slash is kept, and text without a slash comes back unchanged.
    EXPECT_EQ(parentFolder("/Data/x.txt"), "/Data/");
    EXPECT_EQ(parentFolder("x.txt"), "x.txt");
    EXPECT_EQ(volumeAndTopFolder("relative/path"), "");
    EXPECT_EQ(driveRoot("relative"), "/");
}

TEST(VolumeText, TheMapFollowsTheLatestMount)
{
    DriveVolumeMap map;
    // The map takes any 36 letters as an id here, underscores or not; the text added last in this
    // test is not taken.
    const QString a(36, 'a'), b(36, 'b'), c(36, 'c');
    map.add(c, "/mnt/c");
    EXPECT_EQ(map.volumeIdOfDrive("/mnt/x/folder"), "");
    map.add(a, "/mnt/x");
    EXPECT_EQ(map.volumeIdOfDrive("/mnt/x/folder"), a);
    // "/mnt/x" is a text prefix of this path, but no slash follows it.
    EXPECT_EQ(map.volumeIdOfDrive("/mnt/xy/folder"), "");
    EXPECT_EQ(map.volumeIdOfDrive("/mnt/x"), a);
    // Another filesystem mounted at the same place replaces the first.
    map.add(b, "/mnt/x");
    EXPECT_EQ(map.volumeIdOfDrive("/mnt/x/folder"), b);
    EXPECT_EQ(map.driveOfVolumeId(b), "/mnt/x");
    EXPECT_EQ(map.driveOfVolumeId(a), "");
    // A volume moved to another mount point leaves its old place.
    map.add(b, "/media/usb");
    EXPECT_EQ(map.volumeIdOfDrive("/mnt/x/folder"), "");
    EXPECT_EQ(map.volumeIdOfDrive("/media/usb/f"), b);
    // The root filesystem's drive text is empty; a longer drive wins.
    map.add(a, "");
    map.add(c, "/mnt/c");
    // With an empty drive every absolute path has a match. "/mnt/c/f" matches both "" and
    // "/mnt/c", and the longer one must win.
    EXPECT_EQ(map.volumeIdOfDrive("/home/u/f"), a);
    EXPECT_EQ(map.volumeIdOfDrive("/mnt/c/f"), c);
    // Even the empty drive needs a slash after it, so a relative path belongs to no volume.
    EXPECT_EQ(map.volumeIdOfDrive("relative"), "");
    // Text that is no volume id is dropped by add, so the path falls back to the volume at the
    // root.
    map.add("x'; DROP TABLE file_x; --", "/mnt/evil");
    EXPECT_EQ(map.volumeIdOfDrive("/mnt/evil/f"), a);
}

TEST(Volumes, ListedWithTheirExactIdsAndGoneWhenUnmounted)
{
    const struct {
        LoopVolume::Type type;
        QString uuid;
    } cases[] = {{LoopVolume::Type::Ext4, kExt4Uuid}, {LoopVolume::Type::Xfs, kXfsUuid},
                 {LoopVolume::Type::Btrfs, kBtrfsUuid}};
    for (const auto& c : cases) {
        LoopVolume volume(c.type, c.uuid);
        SKIP_UNLESS_VOLUME(volume);
        // Listed roots end in a slash while mountPoint() does not; the functions below must take
        // either form.
        const QString root = volume.mountPoint() + "/";
        const auto listed = listedAt(root);
        ASSERT_TRUE(listed) << LoopVolume::typeName(c.type).toStdString();
        EXPECT_EQ(listed->guidName, "\\\\?\\Volume{" + c.uuid.toLower() + "}\\");
        EXPECT_EQ(listed->fileSystem, LoopVolume::typeName(c.type));
        EXPECT_FALSE(listed->removable);
        EXPECT_TRUE(listed->device.startsWith("/dev/loop")) << listed->device.toStdString();
        EXPECT_EQ(volumeIdOf(volume.mountPoint()), volidOf(c.uuid));
        EXPECT_EQ(volumeIdOf(root), volidOf(c.uuid));
        EXPECT_EQ(driveOfVolumeId(volidOf(c.uuid)), root);
        EXPECT_FALSE(isOnOtherVolume(volidOf(c.uuid), root));
        QStringList drives;
        listDrives(drives);
        EXPECT_TRUE(drives.contains(root));

        // Drive text and the path after it put the path together again.
        const QString file = volume.mountPoint() + "/dir/f.txt";
        EXPECT_EQ(driveLetter(file), volume.mountPoint());
        EXPECT_EQ(driveRoot(file), root);
        EXPECT_EQ(pathAfterDrive(file), "/dir/f.txt");
        EXPECT_EQ(volumeAndTopFolder(file), volume.mountPoint() + "/dir");
        EXPECT_EQ(volumeAndTopFolder(volume.mountPoint()), volume.mountPoint());

        // The same questions are asked again after the unmount. The root must now give no id at
        // all, not that of a filesystem beneath it, and the volume then counts as being elsewhere.
        ASSERT_TRUE(volume.unmount());
        EXPECT_FALSE(listedAt(root));
        EXPECT_EQ(volumeIdOf(root), "");
        EXPECT_EQ(driveOfVolumeId(volidOf(c.uuid)), "");
        EXPECT_TRUE(isOnOtherVolume(volidOf(c.uuid), root));
    }
}

// What is learned of a device is kept between listings; a device given
// another filesystem and mounted again on the same folder must not keep it.
TEST(Volumes, ADeviceFormattedAgainIsListedWithItsNewId)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a loop device";
    QTemporaryDir dir;
    const QString image = dir.path() + "/image";
    const QString mountPoint = dir.path() + "/mnt";
    QDir().mkpath(mountPoint);
    QString device;
    ASSERT_TRUE(runCommand("truncate", {"-s", "64M", image}));
    // losetup prints the chosen device with a line end, which is trimmed off before the name is
    // passed on.
    ASSERT_TRUE(runCommand("losetup", {"--find", "--show", image}, &device));
    device = device.trimmed();
    // Set up once the device exists, and run before the temporary folder with the image is
    // deleted. Unmounting comes first because a mounted device cannot be let go at once; after a
    // full run nothing is mounted any more and that command just fails.
    const auto detach = qScopeGuard([&] {
        runCommand("umount", {mountPoint});
        runCommand("losetup", {"-d", device});
    });
    for (const QString& uuid : kRemadeUuids) {
        // The -F keeps mkfs from stopping at the filesystem that the first round left on the
        // device.
        ASSERT_TRUE(runCommand("mkfs.ext4", {"-q", "-F", "-U", uuid, device}));
        ASSERT_TRUE(runCommand("mount", {device, mountPoint}));
        const auto listed = listedAt(mountPoint + "/");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->guidName, "\\\\?\\Volume{" + uuid + "}\\");
        // A second listing of the unchanged device must agree with the first, whether or not its
        // id was kept.
        EXPECT_EQ(listedAt(mountPoint + "/")->guidName, listed->guidName);
        ASSERT_TRUE(runCommand("umount", {mountPoint}));
    }
}

TEST(Volumes, BindMountsAreNotSecondVolumesButCountForIsUnder)
{
    LoopVolume volume(LoopVolume::Type::Ext4, kBindExt4Uuid);
    SKIP_UNLESS_VOLUME(volume);
    LoopVolume other(LoopVolume::Type::Ext4, kExt4OtherUuid);
    SKIP_UNLESS_VOLUME(other);
    const QString folder = volume.mountPoint() + "/protected";
    ASSERT_TRUE(QDir().mkpath(folder + "/sub"));
    // The unnamed QFile creates an empty file and closes it at the end of the statement.
    QFile(folder + "/sub/f.txt").open(QIODevice::WriteOnly);
    QFile(other.mountPoint() + "/g.txt").open(QIODevice::WriteOnly);

    QTemporaryDir places;
    const QString wholeBind = places.path() + "/whole";
    const QString folderBind = places.path() + "/folder";
    QDir().mkpath(wholeBind);
    QDir().mkpath(folderBind);
    BindMount whole(volume.mountPoint(), wholeBind);
    BindMount part(folder, folderBind);
    ASSERT_TRUE(whole.mounted() && part.mounted());

    // The bind of the whole volume shows the same filesystem from its root, yet must not add a
    // second entry for the id.
    EXPECT_EQ(countListedWithId(volidOf(kBindExt4Uuid)), 1);
    EXPECT_FALSE(listedAt(folderBind + "/"));

    // isUnder recognises the folder itself, whichever path leads to it, in both directions between
    // original and bind. isUnderPath sees two unrelated texts.
    EXPECT_TRUE(isUnder(folder, folderBind + "/sub/f.txt"));
    EXPECT_TRUE(isUnder(folderBind, folder + "/sub/f.txt"));
    EXPECT_TRUE(isUnder(folder, wholeBind + "/protected/sub"));
    EXPECT_TRUE(isUnder(folder, folder));
    EXPECT_FALSE(isUnderPath(folder, folderBind + "/sub/f.txt"));
    // Both roots are inode 2: only the filesystem tells them apart.
    EXPECT_FALSE(isUnder(volume.mountPoint(), other.mountPoint() + "/g.txt"));
    EXPECT_FALSE(isUnder(other.mountPoint(), folder + "/sub/f.txt"));
    EXPECT_FALSE(isUnder(folder + "/sub", folder));
    // A path that does not exist is judged by its text.
    EXPECT_TRUE(isUnder(folder, folder + "/missing/x"));
    EXPECT_FALSE(isUnder(folder, folderBind + "/missing/x"));

    // The bind shows the same file, so its id must not depend on the path used.
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(fileIdOf(folder + "/sub/f.txt", a));
    ASSERT_TRUE(fileIdOf(folderBind + "/sub/f.txt", b));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(fileIdOf(folder + "/missing", a));
}

TEST(Volumes, AttributeTextDecodesToWhatStatSays)
{
    LoopVolume volume(LoopVolume::Type::Ext4, kAttributesUuid, 64);
    SKIP_UNLESS_VOLUME(volume);
    const QString hidden = volume.mountPoint() + "/.hidden";
    const QString big = volume.mountPoint() + "/big.bin";
    const QString folder = volume.mountPoint() + "/folder";
    QDir().mkpath(folder);
    {
        // The inner block closes the file, so its bytes are written before the size and times are
        // read.
        QFile f(hidden);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("12345");
    }
    ::chmod(hidden.toLocal8Bit().constData(), 0444);
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize((qint64(5) << 30) + 7));  // sparse: above 4 GiB
    }

    // The hidden file gets 0x23: 0x20 as a plain file, 0x01 because mode 0444 lets nobody write,
    // 0x02 for the leading dot. A folder has 0x10 alone and size 0, whatever size stat gives for
    // it.
    const struct {
        QString path;
        uint32_t attributes;
        uint64_t size;
    } cases[] = {{hidden, 0x20 | 0x01 | 0x02, 5}, {big, 0x20, (uint64_t(5) << 30) + 7}, {folder, 0x10, 0}};
    for (const auto& c : cases) {
        struct statx st {};
        ASSERT_EQ(::statx(AT_FDCWD, c.path.toLocal8Bit().constData(), 0, STATX_ALL, &st), 0);
        // The birth time is filled in only when the mask says so; without it the creation check
        // would compare with nothing.
        ASSERT_TRUE(st.stx_mask & STATX_BTIME);
        int64_t size = -1;
        const QString text = attributeTextAndSize(c.path, size);
        // Base64 turns 36 bytes into 36 / 3 * 4 = 48 characters, without padding.
        EXPECT_EQ(text.size(), 48);
        const AttributeBlock block = decode(text);
        EXPECT_EQ(block.attributes, c.attributes) << c.path.toStdString();
        EXPECT_EQ(block.creation, fileTime(st.stx_btime));
        EXPECT_EQ(block.access, fileTime(st.stx_atime));
        EXPECT_EQ(block.write, fileTime(st.stx_mtime));
        // The big file has 5368709127 bytes, which do not fit in 32 bits: the high half is 1 and
        // the low half 1073741831.
        EXPECT_EQ((uint64_t(block.sizeHigh) << 32) | block.sizeLow, c.size);
        EXPECT_EQ(size, int64_t(c.size));
    }
    // A missing file gives empty text and must leave the caller's size as it was.
    int64_t untouched = 42;
    EXPECT_EQ(attributeTextAndSize(volume.mountPoint() + "/missing", untouched), "");
    EXPECT_EQ(untouched, 42);
    EXPECT_EQ(attributeText(volume.mountPoint() + "/missing"), "");
}

TEST(Volumes, ABtrfsSubvolumeMountHasTheSubvolumeId)
{
    LoopVolume volume(LoopVolume::Type::Btrfs, kSubvolumeUuid);
    SKIP_UNLESS_VOLUME(volume);
    QString output;
    ASSERT_TRUE(runCommand("btrfs", {"subvolume", "create", volume.mountPoint() + "/sv"}, &output)) << output.toStdString();
    ASSERT_TRUE(runCommand("btrfs", {"subvolume", "show", volume.mountPoint() + "/sv"}, &output));
    // The multiline option lets the pattern start at any line. Only blanks may stand before
    // "UUID:", which keeps out the lines for the parent and received UUIDs.
    const QRegularExpressionMatch match =
        QRegularExpression("^\\s*UUID:\\s*([0-9a-f-]{36})", QRegularExpression::MultilineOption).match(output);
    ASSERT_TRUE(match.hasMatch()) << output.toStdString();
    const QString subvolumeUuid = match.captured(1);

    const auto whole = listedAt(volume.mountPoint() + "/");
    ASSERT_TRUE(whole);
    QTemporaryDir place;
    // The same device is mounted a second time, so the device alone cannot tell the two entries
    // apart; the id has to come from the mounted subvolume.
    ASSERT_TRUE(runCommand("mount", {"-o", "subvol=sv", whole->device, place.path()}, &output)) << output.toStdString();
    const auto sub = listedAt(place.path() + "/");
    // Unmounted before the result is checked, so that a failed ASSERT cannot leave the folder
    // mounted.
    runCommand("umount", {place.path()});
    ASSERT_TRUE(sub);
    EXPECT_EQ(volumeIdFromGuidName(sub->guidName), volidOf(subvolumeUuid));
    EXPECT_EQ(volumeIdFromGuidName(whole->guidName), volidOf(kSubvolumeUuid));
}

TEST(VolumeText, ProgramFolderHostAndHomes)
{
    const QString folder = exeFolder();
    EXPECT_TRUE(folder.endsWith('/'));
    EXPECT_TRUE(QFileInfo(folder + "foundation_volumes_test").isFile()) << folder.toStdString();
    // Zeroed and filled to one byte less than its size, so the name ends in a zero byte even if it
    // was cut short.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(hostName(), QString::fromLatin1(name));
    // The new root has no home folder, which must throw; once the folder exists, the same call
    // returns its path.
    TempMachineRoot root;
    EXPECT_THROW(getKnownDir(), MorluxException);
    QDir().mkpath(root.path("/home"));
    EXPECT_EQ(getKnownDir(), root.path("/home"));
}
