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
    return (descriptor.flags & FD_ATTRIBUTES) && (descriptor.attributes & kDirectoryAttribute);
}

// A folder of the selection arrives as a name only, as the shell makes it:
// an empty folder (one that is there already will do).
bool makeFolder(int folderFd, const QString& name)
{
    const QByteArray native = QFile::encodeName(name);
    if (::mkdirat(folderFd, native.constData(), 0755) == 0)
        return true;
    struct stat st {};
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
    return file.setModificationTime(seconds, static_cast<long>((descriptor.writeTime % 10000000) * 100));
}

bool writeOne(const DataObject& data, size_t index, int folderFd, const QString& name)
{
    if (name.isEmpty() || name.contains('/') || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (isFolder(data.descriptor(index)))
        return makeFolder(folderFd, name);
    std::unique_ptr<IItemStream> stream = data.contents(index);
    if (!stream)
        return false;
    PrivateFile file = PrivateFile::create(folderFd, 0600);
    if (!file.valid())
        return false;
    char buffer[32768];
    int64_t got;
    bool written = true;
    while ((got = stream->read(buffer, sizeof buffer)) > 0)
        written = writeAll(file.fd(), buffer, static_cast<size_t>(got)) && written;
    return got == 0 && written && file.setOwnerAndMode(FileOwner{}, 0644) &&
           keepWriteTime(file, data.descriptor(index)) && file.publish(QFile::encodeName(name).toStdString());
}

}  // namespace

std::vector<VirtualFileResult> writeVirtualFiles(const DataObject& data, const QString& folder)
{
    const UniqueFd folderFd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<VirtualFileResult> results;
    for (size_t i = 0; i < data.fileCount(); ++i) {
        const QString name = data.descriptor(i).fileName;
        results.push_back({name, folderFd.valid() && writeOne(data, i, folderFd.get(), name)});
    }
    return results;
}

}  // namespace platform
