#pragma once

#include "shellkit/NSEItem.h"

#include <QString>

#include <cstdint>

// One backed-up version of a file. Everything but its identity comes from
// the engine's version cache.
class CMorluxFileItem : public CNSEItem {
public:
    CMorluxFileItem() = default;
    CMorluxFileItem(int64_t fileId, const QString& name, const QString& volid);

    int64_t fileId() const { return fileId_; }
    QString volid() const { return volid_; }
    QString catalogName() const { return name_; }
    // The version's home path; empty when it cannot be had.
    QString homePath() const;

    void Serialize(platform::ArchiveWriter& archive) const override;
    QString GetName() const override;
    uint32_t GetAttributes(uint32_t requested) override;
    std::optional<platform::Variant> GetColumnValue(int column, platform::VarType requested) override;
    QString GetInfoTip() override;
    std::optional<platform::IconLocation> GetIconLocation() override;
    std::optional<platform::Thumbnail> GetThumbnail(int width, int height) override;
    std::vector<int> GetTileInfoColumns() override { return {1, 2, 3}; }
    std::vector<int> GetPropListColumns() override { return {0, 1, 2, 3}; }
    std::vector<int> GetPreviewDetailsColumns() override { return {0, 1, 2, 3}; }
    int CompareTo(CNSEItem& other, int column) override;
    std::optional<uint32_t> GetOverlayIcon() override;
    bool GetFileDescriptor(platform::FileDescriptor& descriptor) override;
    std::unique_ptr<platform::IItemStream> GetStream() override;

private:
    int64_t fileId_ = 0;
    QString name_;
    QString volid_;
};

QString formatSize(int64_t bytes);
QString formatSizeKB(int64_t bytes);
// The name with " [time]" before its last '.' (or at the end).
QString nameWithTime(const QString& name, const QString& time);
