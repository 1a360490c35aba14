/*
 * Prepares a real filesystem for a test in one go: the constructor creates the image file, formats
 * it and loop-mounts it, and gives up at the first step that fails, leaving the reason in reason_.
 * The mounted_ flag is set only after the last step, so it alone tells whether the volume can be
 * used. Unmounting clears it, which makes a second unmount, such as the destructor's, a no-op.
 */
#include "tests/support/LoopVolume.h"

#include "tests/support/SpawnedProcess.h"

#include <QDir>
#include <QFile>
#include <unistd.h>

bool runCommand(const QString& program, const QStringList& arguments, QString* output)
{
    SpawnedProcess process;
    if (!process.start(program, arguments)) {
        if (output)
            *output = program + ": cannot start";
        return false;
    }
    // With its input closed, a tool that asks a question meets end of file instead of waiting for
    // an answer.
    process.closeInput();
    const bool ok = process.finish(120000);
    if (output)
        *output = QString::fromLocal8Bit(process.output());
    return ok;
}

QString LoopVolume::typeName(Type type)
{
    switch (type) {
    case Type::Ext4: return "ext4";
    case Type::Xfs: return "xfs";
    case Type::Btrfs: return "btrfs";
    }
    return {};
}

LoopVolume::LoopVolume(Type type, const QString& uuid, int sizeMb) : type_(type), uuid_(uuid)
{
    if (::geteuid() != 0) {
        reason_ = "not running as root";
        return;
    }
    if (sizeMb <= 0)
        sizeMb = type == Type::Ext4 ? 64 : 320;  // xfs and btrfs refuse very small images
    image_ = dir_.path() + "/image";
    mountPoint_ = dir_.path() + "/mnt";
    QDir().mkpath(mountPoint_);
    {
        // The inner scope closes the file before mkfs opens it.
        QFile file(image_);
        // The cast comes before the multiplication, so sizes from 2048 MB up do not overflow int.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(sizeMb) * 1024 * 1024)) {
            reason_ = "cannot create the image file";
            return;
        }
    }
    QString output;
    const QString mkfs = "mkfs." + typeName(type);
    QStringList args;
    // mkfs.ext4 needs -F because the image is no block device; mkfs.xfs takes the UUID as a
    // metadata option.
    switch (type) {
    case Type::Ext4: args = {"-q", "-F", "-U", uuid, image_}; break;
    case Type::Xfs: args = {"-q", "-f", "-m", "uuid=" + uuid, image_}; break;
    case Type::Btrfs: args = {"-q", "-f", "-U", uuid, image_}; break;
    }
    if (!runCommand(mkfs, args, &output)) {
        reason_ = mkfs + " failed: " + output.trimmed();
        return;
    }
    if (!runCommand("mount", {"-o", "loop", image_, mountPoint_}, &output)) {
        reason_ = "mount -o loop failed: " + output.trimmed();
        return;
    }
    mounted_ = true;
}

bool LoopVolume::unmount()
{
    if (!mounted_)
        return true;
    QString output;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (runCommand("umount", {mountPoint_}, &output)) {
            mounted_ = false;
            return true;
        }
        ::usleep(100 * 1000);
    }
    // After 20 failed tries the mount is detached lazily, even if files on it are still open;
    // false tells the caller so.
    runCommand("umount", {"-l", mountPoint_}, &output);
    mounted_ = false;
    return false;
}

LoopVolume::~LoopVolume()
{
    unmount();
}
