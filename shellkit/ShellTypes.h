#pragma once

#include "shellkit/ComTypes.h"

#include <QString>

#include <cstdint>
#include <variant>

// Flag bits and small value types of the shell's folder and item interfaces,
// with the shell's numbers.
namespace platform {

// Item attributes (SFGAO).
enum ItemAttribute : uint32_t {
    SFGAO_CANCOPY = 0x1,
    SFGAO_CANLINK = 0x4,
    SFGAO_GHOSTED = 0x8000,
    SFGAO_READONLY = 0x40000,
    SFGAO_ISSLOW = 0x4000,
    SFGAO_VALIDATE = 0x1000000,
    SFGAO_BROWSABLE = 0x8000000,
    SFGAO_FOLDER = 0x20000000,
    SFGAO_HASSUBFOLDER = 0x80000000,
};

// What an enumeration asks for (SHCONTF).
enum EnumFlag : uint32_t {
    SHCONTF_FOLDERS = 0x20,
    SHCONTF_NONFOLDERS = 0x40,
    SHCONTF_INCLUDEHIDDEN = 0x80,
};

// Display-name forms (SHGDN).
enum DisplayNameFlag : uint32_t {
    SHGDN_NORMAL = 0,
    SHGDN_INFOLDER = 0x1,
    SHGDN_FOREDITING = 0x1000,
    SHGDN_FORADDRESSBAR = 0x4000,
    SHGDN_FORPARSING = 0x8000,
};

// Change notifications (SHCNE).
enum ChangeEvent : uint32_t {
    SHCNE_UPDATEDIR = 0x1000,
    SHCNE_UPDATEITEM = 0x2000,
    SHCNE_ASSOCCHANGED = 0x08000000,
};

// Value types of column values (VARIANT).
enum VarType : uint16_t {
    VT_EMPTY = 0,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_UI8 = 21,
};

// A date value: days since 1899-12-30 with the time of day as fraction.
struct DateValue {
    double days = 0;
    bool operator==(const DateValue&) const = default;
};

using Variant = std::variant<QString, uint64_t, DateValue>;

struct PropertyKey {
    Guid formatId;
    uint32_t propertyId = 0;
};

enum class ColumnGrouping { ByValue, ByCategorizer };

struct ColumnInfo {
    QString title;
    PropertyKey key;
    int widthCharacters = 0;
    ColumnGrouping grouping = ColumnGrouping::ByValue;
    bool shownByDefault = true;
};

// Where an icon comes from: a file with an index (negative: a resource id),
// the system image list, or a named theme icon.
struct IconLocation {
    enum class Kind { File, SystemImageList, Theme };
    Kind kind = Kind::File;
    QString location;
    int index = 0;
};

inline constexpr uint32_t kShortcutOverlay = 0x0FFFFFFE;

// A virtual file's description for copy and drag (FILEDESCRIPTOR).
enum FileDescriptorFlag : uint32_t {
    FD_ATTRIBUTES = 0x4,
    FD_CREATETIME = 0x8,
    FD_ACCESSTIME = 0x10,
    FD_WRITESTIME = 0x20,
    FD_FILESIZE = 0x40,
};

struct FileDescriptor {
    uint32_t flags = 0;
    uint32_t attributes = 0;
    uint64_t creationTime = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
    uint64_t accessTime = 0;
    uint64_t writeTime = 0;
    uint64_t size = 0;
    QString fileName;
};

// A picture for the item, scaled from a file as it is now.
struct Thumbnail {
    QString sourcePath;
    int width = 0;
    int height = 0;
};

// A host window, opaque to modules.
using WindowHandle = uintptr_t;

}  // namespace platform
