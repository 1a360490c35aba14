#pragma once

#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// Value types, numbered as the settings files store them.
enum RegistryType : uint32_t {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegMultiSz = 7,
    RegQword = 11,
};

// Rights asked for when a key is opened.
enum RegistryAccess : uint32_t {
    KeyRead = 0x20019,
    KeyAllAccess = 0xF003F,
};

using RegistryRoot = platform::RegistryHive;

// One value as read: type RegNone and no bytes when it is missing or unreadable.
struct RegistryValue {
    uint32_t type = RegNone;
    QByteArray data;

    // Only a value of exactly the right type and size counts.
    bool isText() const { return type == RegSz; }
    bool isDword() const { return type == RegDword && data.size() == 4; }
    bool isQword() const { return type == RegQword && data.size() == 8; }
    QString text() const;       // RegSz or RegExpandSz: the text; else empty
    uint32_t dword() const;     // isDword(): the number; else 0
    uint64_t qword() const;     // isQword(): the number; else 0
    QStringList multiText() const;

    static RegistryValue fromText(const QString& text, uint32_t type = RegSz);
    static RegistryValue fromDword(uint32_t value);
    static RegistryValue fromQword(uint64_t value);
    static RegistryValue fromMultiText(const QStringList& texts);
};

// A key opened for one call; the destructor closes it. Nothing throws: opens
// and writes return the system's error number (0 on success).
class RegistryKey {
public:
    static constexpr const char* kSettingsKeyPath = "SOFTWARE\\MorluxTarvik";

    explicit RegistryKey(RegistryRoot root = RegistryRoot::LocalMachine) : root_(root) {}
    ~RegistryKey() { close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    int open(RegistryRoot root, const QString& path, uint32_t access);
    int open(const QString& path, uint32_t access) { return open(root_, path, access); }
    // Opens the key for all access, creating it (and its parents) when missing.
    int create(const QString& path = QString::fromLatin1(kSettingsKeyPath));
    // Opens the key for all access, or creates it when it cannot be opened.
    int openOrCreate(const QString& path);
    void close();

    bool isOpen() const { return folder_.has_value(); }
    RegistryRoot root() const { return root_; }
    uint32_t access() const { return access_; }
    QString path() const { return path_; }

    RegistryValue readValue(const QString& name) const;
    // Like readValue, with the reason a value could not be had (2: missing).
    int readValue(const QString& name, RegistryValue& value) const;
    int writeValue(const QString& name, const RegistryValue& value,
                   platform::RegistryValueAccess fileAccess = platform::RegistryValueAccess::Shared,
                   std::optional<gid_t> group = std::nullopt);
    // Narrows the opened key's folder (see platform::restrictRegistryKey).
    int restrictTo(mode_t mode, std::optional<gid_t> group);
    // Gives the key's values the rights of `access` (see platform::restrictRegistryValues).
    int restrictValues(platform::RegistryValueAccess access, std::optional<gid_t> group);
    int writeText(const QString& name, const QString& text) { return writeValue(name, RegistryValue::fromText(text)); }
    int writeDword(const QString& name, uint32_t v) { return writeValue(name, RegistryValue::fromDword(v)); }
    int writeQword(const QString& name, uint64_t v) { return writeValue(name, RegistryValue::fromQword(v)); }
    int deleteValue(const QString& name);

    QStringList subkeyNames() const;
    // Deletes the opened key with all its subkeys and values; what cannot be
    // deleted stays, and nothing is reported.
    void deleteTree();

private:
    bool canWrite() const { return isOpen() && access_ == KeyAllAccess; }

    RegistryRoot root_;
    std::optional<QString> folder_;
    uint32_t access_ = 0;
    QString path_;
};

// Walks the direct subkeys of an opened key.
class RegistrySubkeyIterator {
public:
    RegistrySubkeyIterator() = default;  // the end
    explicit RegistrySubkeyIterator(const RegistryKey& key);

    RegistrySubkeyIterator& operator++();
    bool operator==(const RegistrySubkeyIterator& other) const;
    const QString& operator*() const { return name_; }

private:
    QStringList names_;
    int index_ = -1;
    QString name_;
};
