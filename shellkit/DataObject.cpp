/*
 * Collects the formats and virtual files of a copy or drag, keeping each item in a Ref so that its
 * stream is opened only when contents asks for it.
 */
#include "shellkit/DataObject.h"

#include "shellkit/NSEItem.h"

namespace platform {

DataObject::DataObject() = default;
DataObject::~DataObject() = default;

void DataObject::addFormat(const QString& format)
{
    if (!formats_.contains(format))
        formats_.append(format);
}

void DataObject::setPreferredDropEffect(uint32_t effect)
{
    addFormat(QString::fromLatin1(kPreferredDropEffectFormat));
    dropEffect_ = effect;
}

void DataObject::addFile(const FileDescriptor& descriptor, CNSEItem& item)
{
    files_.push_back(VirtualFile{descriptor, Ref<CNSEItem>(&item)});
}

std::unique_ptr<IItemStream> DataObject::contents(size_t index) const
{
    // An index not below fileCount() makes at throw std::out_of_range.
    return files_.at(index).item->GetStream();
}

}  // namespace platform
