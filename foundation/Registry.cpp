/*
 * Converts typed values to and from little-endian or UTF-8 bytes and hands key operations to the
 * platform's folder-based store. A successful open or create puts a folder into folder_, which
 * later reads and writes use as their handle. While it is unset they return an error or an empty
 * result without reaching the store, and writes also need access_ to be KeyAllAccess. The subkey
 * iterator works on a list of names taken when it is built, so later changes to the key do not
 * show in it.
 */
#include "foundation/Registry.h"

#include "platform/SystemError.h"

#include <QtEndian>

QString RegistryValue::text() const
{
    if (type != RegSz && type != RegExpandSz)
        return {};
    QByteArray bytes = data;
    // Stored terminators are dropped, so "ab\0\0" reads as "ab"; fromText itself adds none.
    while (bytes.endsWith('\0'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

uint32_t RegistryValue::dword() const
{
    return isDword() ? qFromLittleEndian<uint32_t>(data.constData()) : 0;
}

uint64_t RegistryValue::qword() const
{
    return isQword() ? qFromLittleEndian<uint64_t>(data.constData()) : 0;
}

QStringList RegistryValue::multiText() const
{
    if (type != RegMultiSz)
        return {};
    QStringList texts;
    // The closing NULs split into empty parts: "a\0b\0\0" gives "a", "b", "", "", and only "a" and
    // "b" are kept. An empty text inside the list is lost the same way.
    for (const QByteArray& part : data.split('\0')) {
        if (!part.isEmpty())
            texts << QString::fromUtf8(part);
    }
    return texts;
}

RegistryValue RegistryValue::fromText(const QString& text, uint32_t type)
{
    return {type, text.toUtf8()};
}

RegistryValue RegistryValue::fromDword(uint32_t value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return {RegDword, bytes};
}

RegistryValue RegistryValue::fromQword(uint64_t value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return {RegQword, bytes};
}

RegistryValue RegistryValue::fromMultiText(const QStringList& texts)
{
    QByteArray bytes;
    for (const QString& text : texts)
        bytes += text.toUtf8() + '\0';
    // One more NUL closes the list: "a" and "b" become 61 00 62 00 00, and an empty list is a
    // single NUL.
    bytes += '\0';
    return {RegMultiSz, bytes};
}

int RegistryKey::open(RegistryRoot root, const QString& path, uint32_t access)
{
    // Closing first means a failed open cannot leave the previous folder in use. The root, access
    // and path are recorded even on failure, so isOpen goes by folder_ alone.
    close();
    root_ = root;
    access_ = access;
    path_ = path;
    QString folder;
    const int error = platform::openRegistryKey(root, path, access == KeyAllAccess, folder);
    if (error == platform::ErrorSuccess)
        folder_ = folder;
    return error;
}

int RegistryKey::create(const QString& path)
{
    // The key is made under the root given to the constructor or to the last open, since close
    // keeps root_.
    close();
    access_ = KeyAllAccess;
    path_ = path;
    QString folder;
    const int error = platform::createRegistryKey(root_, path, folder);
    if (error == platform::ErrorSuccess)
        folder_ = folder;
    return error;
}

int RegistryKey::openOrCreate(const QString& path)
{
    // Any failure to open leads on to create, not just a missing key, and the caller then sees the
    // error of create.
    if (open(path, KeyAllAccess) == platform::ErrorSuccess)
        return platform::ErrorSuccess;
    return create(path);
}

void RegistryKey::close()
{
    folder_.reset();
    access_ = 0;
    path_.clear();
}

RegistryValue RegistryKey::readValue(const QString& name) const
{
    RegistryValue value;
    readValue(name, value);
    return value;
}

int RegistryKey::readValue(const QString& name, RegistryValue& value) const
{
    // The value is cleared here and again after a failed read, so the caller cannot meet an old
    // value or a half-filled one.
    value = {};
    if (!isOpen())
        return platform::ErrorInvalidParameter;
    const int error = platform::readRegistryValue(*folder_, name, value.type, value.data);
    if (error != platform::ErrorSuccess)
        value = {};
    return error;
}

int RegistryKey::writeValue(const QString& name, const RegistryValue& value, platform::RegistryValueAccess fileAccess,
                            std::optional<gid_t> group)
{
    // A key opened without full access answers ErrorAccessDenied, a closed one
    // ErrorInvalidParameter; the other changing methods that return a number do the same.
    if (!canWrite())
        return isOpen() ? platform::ErrorAccessDenied : platform::ErrorInvalidParameter;
    return platform::writeRegistryValue(*folder_, name, value.type, value.data, fileAccess, group);
}

int RegistryKey::restrictTo(mode_t mode, std::optional<gid_t> group)
{
    if (!canWrite())
        return isOpen() ? platform::ErrorAccessDenied : platform::ErrorInvalidParameter;
    return platform::restrictRegistryKey(*folder_, mode, group);
}

int RegistryKey::restrictValues(platform::RegistryValueAccess access, std::optional<gid_t> group)
{
    if (!canWrite())
        return isOpen() ? platform::ErrorAccessDenied : platform::ErrorInvalidParameter;
    return platform::restrictRegistryValues(*folder_, access, group);
}

int RegistryKey::deleteValue(const QString& name)
{
    if (!canWrite())
        return isOpen() ? platform::ErrorAccessDenied : platform::ErrorInvalidParameter;
    return platform::deleteRegistryValue(*folder_, name);
}

QStringList RegistryKey::subkeyNames() const
{
    return isOpen() ? platform::registrySubkeys(*folder_) : QStringList();
}

void RegistryKey::deleteTree()
{
    if (!isOpen())
        return;
    // Every name is collected before anything is deleted.
    const QStringList names = subkeyNames();
    for (const QString& name : names) {
        // Subkeys go before their parent, each through a key object of its own under the same
        // root. One that cannot be opened is passed over, and the parent is still tried
        // afterwards.
        RegistryKey child(root_);
        if (child.open(path_ + "\\" + name, KeyAllAccess) == platform::ErrorSuccess)
            child.deleteTree();
    }
    platform::deleteRegistryKey(root_, path_);
}

RegistrySubkeyIterator::RegistrySubkeyIterator(const RegistryKey& key) : names_(key.subkeyNames())
{
    // Without subkeys index_ stays -1, which equals the default-built end, so a loop ends before
    // its first step.
    if (!names_.isEmpty()) {
        index_ = 0;
        name_ = names_.front();
    }
}

RegistrySubkeyIterator& RegistrySubkeyIterator::operator++()
{
    if (index_ >= 0 && index_ + 1 < names_.size()) {
        name_ = names_[++index_];
    } else {
        // Stepping past the last name restores the state of the end iterator; stepping again stays
        // there.
        index_ = -1;
        name_.clear();
        names_.clear();
    }
    return *this;
}

bool RegistrySubkeyIterator::operator==(const RegistrySubkeyIterator& other) const
{
    // Two ends are equal, and an end differs from a position. Otherwise place and name are
    // compared, not the key they came from.
    if (index_ < 0 || other.index_ < 0)
        return index_ == other.index_;
    return index_ == other.index_ && name_ == other.name_;
}
