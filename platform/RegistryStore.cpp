/*
 * Keeps registry keys as folders and values as small files in them. openRegistryKey and
 * createRegistryKey walk a key path part by part from the hive's folder and hand out the folder
 * found, which the value functions then take. That folder is a plain path and not a lock, so
 * another process may change or delete the key between two calls. Encoded names keep subkeys,
 * values and temporary files apart within one folder, and the listing and deleting code relies on
 * those prefixes.
 */
#include "platform/RegistryStore.h"

#include "platform/DescriptorIo.h"
#include "platform/EnvironmentFolders.h"
#include "platform/MachineRoot.h"
#include "platform/PrivateFiles.h"
#include "platform/SystemError.h"
#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace platform {

namespace {

constexpr char kValueMagic[4] = {'M', 'R', 'G', 'V'};
// A value file has the magic at 0, the type at 4 and the name's length at 8, both little-endian,
// then the name from 12 and the data right after it.
constexpr int kHeaderSize = 12;

struct HiveModes {
    mode_t folder;
    mode_t value;
};

HiveModes modesOf(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? HiveModes{0755, 0644} : HiveModes{0700, 0600};
}

QByteArray local(const QString& path) { return path.toLocal8Bit(); }

// Names become file names: '/', '%', '=', control bytes and a leading '.'
// are written as %XX so that no name can escape its folder or look like a
// value file or a temporary file.
QByteArray encodeName(const QString& name)
{
    const QByteArray utf8 = name.toUtf8();
    QByteArray out;
    // "a/b" becomes "a%2Fb" and ".x" becomes "%2Ex", while "x.y" stays as it is. Escaping '%'
    // itself is what lets decodeName restore the exact name.
    for (int i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const bool escape = c < 0x20 || c == 0x7f || c == '/' || c == '%' || c == '=' || (i == 0 && c == '.');
        if (escape)
            out += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
        else
            out += static_cast<char>(c);
    }
    return out;
}

QString decodeName(const QByteArray& encoded)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded));
}

// Folding the case gives "Path" and "PATH" the same file, "=path"; the spelling last written
// survives only inside the file. No subkey folder can collide with it, since encodeName escapes
// '=' in key names.
QString valueFileName(const QString& name)
{
    return QString::fromLocal8Bit("=" + encodeName(name.toCaseFolded()));
}

// Empty parts are dropped, so doubled, leading or trailing separators do not matter, and a path
// without parts stands for the hive itself.
QStringList keyParts(const QString& path)
{
    return path.split('\\', Qt::SkipEmptyParts);
}

bool isDirectory(const QString& path)
{
    struct stat st {};
    return ::stat(local(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that cannot be opened gives an empty list, just like one without subkeys.
QStringList subfolderEntries(const QString& folder)
{
    QStringList names;
    UniqueDir dir(::opendir(local(folder).constData()));
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir.get())) {
        const char first = entry->d_name[0];
        if (first == '.' || first == '=')
            continue;
        // Some filesystems do not report the entry type in readdir, and then stat has to decide.
        if (entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && isDirectory(folder + "/" + entry->d_name)))
            names << QString::fromLocal8Bit(entry->d_name);
    }
    return names;
}

// The folder of the subkey `name`: the exact spelling first, then any
// spelling that differs only in case. Empty when there is none.
QString findSubkey(const QString& folder, const QString& name)
{
    const QString exact = folder + "/" + QString::fromLocal8Bit(encodeName(name));
    if (isDirectory(exact))
        return exact;
    const QString folded = name.toCaseFolded();
    // Reached when "software" is asked for and "Software" exists. Should several spellings match,
    // the first in directory order is taken.
    for (const QString& entry : subfolderEntries(folder)) {
        if (decodeName(entry.toLocal8Bit()).toCaseFolded() == folded)
            return folder + "/" + entry;
    }
    return {};
}

int checkAccess(const QString& folder, bool forWriting)
{
    const int mode = forWriting ? (R_OK | W_OK | X_OK) : (R_OK | X_OK);
    // AT_EACCESS tests the effective user, whose rights later file calls use, where a plain access
    // call would test the real one.
    if (::faccessat(AT_FDCWD, local(folder).constData(), mode, AT_EACCESS) != 0)
        return errorFromErrno(errno);
    return ErrorSuccess;
}

int makeFolder(const QString& path, mode_t mode)
{
    const int error = makeFolderWithMode(local(path).toStdString(), mode);
    // makeFolderWithMode also reports success when a file has the name, so that case is turned
    // into an error here.
    if (error != ErrorSuccess || isDirectory(path))
        return error;
    return errorFromErrno(EEXIST);
}

int makeFolderWithParents(const QString& path, mode_t mode)
{
    if (isDirectory(path))
        return ErrorSuccess;
    const int slash = path.lastIndexOf('/');
    // The recursion climbs until a folder exists, so the mode reaches only folders made here. For
    // "/var" the slash is at 0 and there is no parent left to make.
    if (slash > 0) {
        const int error = makeFolderWithParents(path.left(slash), mode);
        if (error != ErrorSuccess)
            return error;
    }
    return makeFolder(path, mode);
}

// As root, only folders of root's own (a root program may have inherited a
// user's environment).
QString userConfigFolder()
{
    // Only absolute paths count, because a relative one would move the hive with the working
    // directory. Without any, the result is empty and the user's hive can be neither opened nor
    // created.
    const std::string xdg = environmentFolder("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/')
        return QString::fromLocal8Bit(xdg.c_str());
    const std::string home = homeFolder();
    if (!home.empty() && home.front() == '/')
        return QString::fromLocal8Bit(home.c_str()) + "/.config";
    return {};
}

void appendUint32(QByteArray& out, uint32_t v)
{
    // The lowest byte comes first whatever the machine's byte order: 258 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t readUint32(const QByteArray& in, int offset)
{
    uint32_t v = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits. The caller makes sure that four bytes exist at the offset.
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    return v;
}

// The hive a value folder belongs to decides the file mode of its values.
HiveModes modesOfFolder(const QString& folder)
{
    const QString machine = registryHivePath(RegistryHive::LocalMachine);
    return folder.startsWith(machine) ? modesOf(RegistryHive::LocalMachine) : modesOf(RegistryHive::CurrentUser);
}

mode_t valueMode(const QString& folder, RegistryValueAccess access, std::optional<gid_t> group)
{
    // 0640 is returned only when a group is given; writeRegistryValue and restrictRegistryValues
    // depend on that when they read *group for this mode.
    if (access == RegistryValueAccess::OwnerOnly || (access == RegistryValueAccess::OwnerAndGroup && !group))
        return 0600;
    if (access == RegistryValueAccess::OwnerAndGroup)
        return 0640;
    return modesOfFolder(folder).value;
}

}  // namespace

QString registryHivePath(RegistryHive hive)
{
    if (hive == RegistryHive::LocalMachine)
        return QString::fromStdString(systemPath("/var/lib/morlux/registry/HKLM"));
    const QString config = userConfigFolder();
    return config.isEmpty() ? QString() : config + "/morlux/registry/HKCU";
}

int openRegistryKey(RegistryHive hive, const QString& path, bool forWriting, QString& folder)
{
    folder.clear();
    QString current = registryHivePath(hive);
    if (current.isEmpty() || !isDirectory(current))
        return ErrorFileNotFound;
    for (const QString& part : keyParts(path)) {
        const QString next = findSubkey(current, part);
        if (next.isEmpty()) {
            // A folder that may not be searched makes its subkeys look missing, so the access
            // check tells "not allowed" from "not there".
            const int error = checkAccess(current, false);
            return error != ErrorSuccess ? error : ErrorFileNotFound;
        }
        current = next;
    }
    const int error = checkAccess(current, forWriting);
    if (error != ErrorSuccess)
        return error;
    folder = current;
    return ErrorSuccess;
}

int createRegistryKey(RegistryHive hive, const QString& path, QString& folder)
{
    folder.clear();
    const HiveModes modes = modesOf(hive);
    QString current = registryHivePath(hive);
    if (current.isEmpty())
        return ErrorPathNotFound;
    int error = makeFolderWithParents(current, modes.folder);
    if (error != ErrorSuccess)
        return error;
    for (const QString& part : keyParts(path)) {
        // Parts that exist keep the spelling they were made with, and just the missing ones take
        // the caller's. Folders made before a later part fails are not removed again.
        QString next = findSubkey(current, part);
        if (next.isEmpty()) {
            next = current + "/" + QString::fromLocal8Bit(encodeName(part));
            error = makeFolder(next, modes.folder);
            if (error != ErrorSuccess)
                return error;
        }
        current = next;
    }
    error = checkAccess(current, true);
    if (error != ErrorSuccess)
        return error;
    folder = current;
    return ErrorSuccess;
}

int readRegistryValue(const QString& folder, const QString& name, uint32_t& type, QByteArray& data)
{
    type = 0;
    data.clear();
    const QByteArray path = local(folder + "/" + valueFileName(name));
    const UniqueFd file(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return errorFromErrno(errno);
    QByteArray bytes;
    if (!readToEnd(file.get(), bytes))
        return errorFromErrno(errno);
    if (bytes.size() < kHeaderSize || !bytes.startsWith(QByteArray(kValueMagic, 4)))
        return ErrorFileNotFound;
    const uint32_t nameLength = readUint32(bytes, 8);
    // Subtracting from the size, already known to cover the header, avoids an overflow that adding
    // to an untested length could cause. A file of 20 bytes can hold a name of at most 8.
    if (nameLength > uint32_t(bytes.size() - kHeaderSize))
        return ErrorFileNotFound;
    type = readUint32(bytes, 4);
    // With the name "Path" the data starts at 16; a name that reaches the end of the file means
    // empty data.
    data = bytes.mid(kHeaderSize + nameLength);
    return ErrorSuccess;
}

int writeRegistryValue(const QString& folder, const QString& name, uint32_t type, const QByteArray& data,
                       RegistryValueAccess access, std::optional<gid_t> group)
{
    const mode_t mode = valueMode(folder, access, group);
    const QByteArray utf8Name = name.toUtf8();
    QByteArray bytes(kValueMagic, 4);
    appendUint32(bytes, type);
    appendUint32(bytes, static_cast<uint32_t>(utf8Name.size()));
    bytes += utf8Name;
    bytes += data;

    QByteArray temporary = local(folder + "/.tmp-XXXXXX");
    // The temporary file is in the key's own folder because rename cannot cross filesystems. Its
    // leading '.' hides it from subkey listings, and deleteRegistryKey removes any left behind by
    // an interrupted write.
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid())
        return errorFromErrno(errno);
    // Mode and group are settled while the file is still empty, so the data is at no moment
    // readable under other rights. The fsync puts the content on disk before the rename, or a
    // crash could leave the value's name on an incomplete file.
    bool ok = ::fchmod(file.get(), mode) == 0 &&
              (mode != 0640 || ::fchown(file.get(), static_cast<uid_t>(-1), *group) == 0) &&
              writeAll(file.get(), bytes.constData(), static_cast<size_t>(bytes.size())) && ::fsync(file.get()) == 0;
    // errno is saved before the close and the unlink, which may overwrite it.
    int failure = ok ? 0 : errno;
    file.reset();
    if (ok && ::rename(temporary.constData(), local(folder + "/" + valueFileName(name)).constData()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        return errorFromErrno(failure);
    }
    return ErrorSuccess;
}

int restrictRegistryKey(const QString& folder, mode_t mode, std::optional<gid_t> group)
{
    const UniqueFd key(::open(local(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!key.valid())
        return errorFromErrno(errno);
    if (!rightsChangeRefusal(key.get()).empty())
        return ErrorAccessDenied;
    // Unlike restrictDescriptor, this tries the group change for any caller and fails when it is
    // not permitted.
    if (group && ::fchown(key.get(), static_cast<uid_t>(-1), *group) != 0)
        return errorFromErrno(errno);
    if (::fchmod(key.get(), mode) != 0)
        return errorFromErrno(errno);
    return ErrorSuccess;
}

int restrictRegistryValues(const QString& folder, RegistryValueAccess access, std::optional<gid_t> group)
{
    const mode_t mode = valueMode(folder, access, group);
    const UniqueFd key(::open(local(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!key.valid())
        return errorFromErrno(errno);
    if (!rightsChangeRefusal(key.get()).empty())
        return ErrorAccessDenied;
    // The directory stream takes over the descriptor it is given, so it gets a duplicate and key
    // stays usable for openat.
    UniqueDir dir(::fdopendir(::dup(key.get())));
    if (!dir)
        return errorFromErrno(errno);
    int failure = 0;
    UniqueFd refused;
    std::string refusedName;
    while (dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '=')
            continue;
        // Opening relative to the key's descriptor keeps the work in the folder that was checked,
        // even if its path is renamed meanwhile. O_NONBLOCK keeps a FIFO with a value's name from
        // stalling the loop.
        UniqueFd value(::openat(key.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!value.valid() || ::fstat(value.get(), &st) != 0) {
            failure = errno == ELOOP ? 0 : errno;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        const std::string name = std::string("its value file ") + entry->d_name;
        if (!rightsChangeRefusal(value.get(), name).empty()) {
            // The file stays open so that its check can be repeated after the loop, because checks
            // of later files overwrite the thread's refusal text. With several refused files the
            // last one is reported.
            refused = std::move(value);
            refusedName = name;
            continue;
        }
        if ((mode == 0640 && ::fchown(value.get(), static_cast<uid_t>(-1), *group) != 0) ||
            ::fchmod(value.get(), mode) != 0)
            failure = errno;
    }
    // The refusal is the thread's last one again, for the caller's log.
    if (refused.valid() && !rightsChangeRefusal(refused.get(), refusedName).empty())
        return ErrorAccessDenied;
    return failure == 0 ? ErrorSuccess : errorFromErrno(failure);
}

int deleteRegistryValue(const QString& folder, const QString& name)
{
    if (::unlink(local(folder + "/" + valueFileName(name)).constData()) != 0)
        return errorFromErrno(errno);
    return ErrorSuccess;
}

QStringList registrySubkeys(const QString& folder)
{
    QStringList names;
    for (const QString& entry : subfolderEntries(folder))
        names << decodeName(entry.toLocal8Bit());
    // Directory order is arbitrary; sorting gives callers a stable list.
    names.sort();
    return names;
}

int deleteRegistryKey(RegistryHive hive, const QString& path)
{
    if (keyParts(path).isEmpty())
        return ErrorAccessDenied;  // a hive itself is never deleted
    QString folder;
    const int error = openRegistryKey(hive, path, false, folder);
    if (error != ErrorSuccess)
        return error;
    // Tested before anything is unlinked, so a key refused for its subkeys keeps its values.
    if (!subfolderEntries(folder).isEmpty())
        return ErrorAccessDenied;
    {
        UniqueDir dir(::opendir(local(folder).constData()));
        if (!dir)
            return errorFromErrno(errno);
        while (dirent* entry = ::readdir(dir.get())) {
            const QByteArray file = entry->d_name;
            // Entries of other kinds are left in place and make the rmdir below fail.
            if (file.startsWith('=') || file.startsWith(".tmp-"))
                ::unlink(local(folder + "/").append(file).constData());
        }
    }
    // A subkey or value added since the checks above also ends here as access denied, with the
    // values removed so far already gone.
    if (::rmdir(local(folder).constData()) != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? ErrorAccessDenied : errorFromErrno(errno);
    return ErrorSuccess;
}

}  // namespace platform
