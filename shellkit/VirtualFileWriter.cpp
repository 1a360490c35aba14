/*
 * Copies the entries of a data object into one folder. writeVirtualFiles() opens the folder once
 * and hands each entry to writeOne(), which makes a directory or streams the contents into a
 * PrivateFile that gets its mode, time and name in that order. A failed entry is recorded in its
 * result, and the loop goes on with the next.
 */
#include "shellkit/VirtualFileWriter.h"

#include "platform/BeneathFiles.h"
#include "platform/DescriptorIo.h"
#include "platform/UniqueFd.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

// The shell's attribute bit of a folder in a file description.
constexpr uint32_t kDirectoryAttribute = 0x10;

bool isFolder(const FileDescriptor& descriptor)
{
    // The attributes count only when FD_ATTRIBUTES marks them as filled in; without it the entry
    // is taken for a file.
    return (descriptor.flags & FD_ATTRIBUTES) && (descriptor.attributes & kDirectoryAttribute);
}

// A folder of the selection arrives as a name only, as the shell makes it:
// an empty folder (one that is there already will do).
bool makeFolder(int folderFd, const QString& name, VirtualFileRights rights)
{
    const QByteArray native = QFile::encodeName(name);
    if (::mkdirat(folderFd, native.constData(), rights == VirtualFileRights::OwnerOnly ? 0700 : 0755) == 0)
        return true;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW looks at a link itself, so a link to a folder does not pass as the
    // folder.
    return errno == EEXIST && ::fstatat(folderFd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

// A copy keeps the version's modification time, as a restore in place does;
// a time the description does not carry, or one before 1900, leaves the
// copy's own.
bool keepWriteTime(PrivateFile& file, const FileDescriptor& descriptor)
{
    constexpr int64_t kFileTimeOf1970 = 116444736000000000LL;
    constexpr int64_t k1900 = -2208988800LL;
    if (!(descriptor.flags & FD_WRITESTIME))
        return true;
    const int64_t seconds = (static_cast<int64_t>(descriptor.writeTime) - kFileTimeOf1970) / 10000000;
    if (seconds < k1900)
        return true;
    // A writeTime of 116444736015000000 gives 1 second and a rest of 5000000 units, which is
    // 500000000 ns.
    return file.setModificationTime(seconds, static_cast<long>((descriptor.writeTime % 10000000) * 100));
}

mode_t fileMode(const IItemStream& stream, VirtualFileRights rights)
{
    if (rights == VirtualFileRights::Shared)
        return 0644;
    const int source = stream.permissions();
    // Only the owner's bits stay: 0644 becomes 0600, 0755 becomes 0700.
    return source < 0 ? 0600 : mode_t(source) & 0700;
}

bool writeOne(const DataObject& data, size_t index, int folderFd, const QString& name, VirtualFileRights rights,
              QString& why)
{
    // The name is resolved against folderFd, so it must be a single path component.
    if (name.isEmpty() || name.contains('/') || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (isFolder(data.descriptor(index)))
        return makeFolder(folderFd, name, rights);
    std::unique_ptr<IItemStream> stream = data.contents(index);
    if (!stream)
        return false;
    const QString unwritable = QStringLiteral("the target cannot be written");
    PrivateFile file = PrivateFile::create(folderFd, 0600);
    if (!file.valid()) {
        why = unwritable;
        return false;
    }
    char buffer[32768];
    int64_t got;
    bool written = true;
    // A failed write is remembered while reading goes on, so a later read failure still reports
    // the stream's own reason.
    while ((got = stream->read(buffer, sizeof buffer)) > 0)
        written = writeAll(file.fd(), buffer, static_cast<size_t>(got)) && written;
    if (got < 0) {
        why = stream->failure();
        return false;
    }
    // The time is set after the last write, which would change it; publish comes last, so a failed
    // step before it leaves the name untouched.
    if (!written || !file.setOwnerAndMode(FileOwner{}, fileMode(*stream, rights)) ||
        !keepWriteTime(file, data.descriptor(index)) ||
        !file.publish(QFile::encodeName(name).toStdString())) {
        why = unwritable;
        return false;
    }
    return true;
}

}  // namespace

std::vector<VirtualFileResult> writeVirtualFiles(const DataObject& data, const QString& folder,
                                                 VirtualFileRights rights)
{
    const UniqueFd folderFd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<VirtualFileResult> results;
    for (size_t i = 0; i < data.fileCount(); ++i) {
        VirtualFileResult result{data.descriptor(i).fileName, false, {}};
        // When the folder cannot be opened, each entry still gets a result, unwritten and with why
        // empty.
        result.written = folderFd.valid() && writeOne(data, i, folderFd.get(), result.name, rights, result.why);
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace platform
