#pragma once

#include "shellkit/ComTypes.h"
#include "shellkit/ShellTypes.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class CNSEItem;

namespace platform {

inline constexpr const char* kFileGroupDescriptorFormat = "FileGroupDescriptorW";
inline constexpr const char* kFileContentsFormat = "FileContents";
inline constexpr const char* kPreferredDropEffectFormat = "Preferred DropEffect";
inline constexpr uint32_t DROPEFFECT_COPY = 1;

// The bytes of one virtual file, read once from the start.
class IItemStream {
public:
    virtual ~IItemStream() = default;
    // Bytes read, 0 at the end, -1 on failure.
    virtual int64_t read(char* data, int64_t length) = 0;
    // The permission bits of what the bytes come from; -1 when unknown.
    virtual int permissions() const { return -1; }
    // After a failure: why, in words for the person who asked; may be empty.
    virtual QString failure() const { return {}; }
};

// A selection handed over for copy or drag: its formats, the virtual files'
// descriptions and, on request, each file's contents.
class DataObject {
public:
    DataObject();
    ~DataObject();
    DataObject(const DataObject&) = delete;
    DataObject& operator=(const DataObject&) = delete;

    void addFormat(const QString& format);
    bool hasFormat(const QString& format) const { return formats_.contains(format); }
    QStringList formats() const { return formats_; }
    void setPreferredDropEffect(uint32_t effect);
    uint32_t preferredDropEffect() const { return dropEffect_; }

    void addFile(const FileDescriptor& descriptor, CNSEItem& item);
    size_t fileCount() const { return files_.size(); }
    const FileDescriptor& descriptor(size_t index) const { return files_.at(index).descriptor; }
    // Null when the item gives no stream.
    std::unique_ptr<IItemStream> contents(size_t index) const;

private:
    struct VirtualFile {
        FileDescriptor descriptor;
        Ref<CNSEItem> item;
    };
    QStringList formats_;
    uint32_t dropEffect_ = 0;
    std::vector<VirtualFile> files_;
};

}  // namespace platform
