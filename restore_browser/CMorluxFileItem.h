#pragma once

#include "platform/shellkit/NSEItem.h"

#include <QString>

#include <cstdint>

// One backed-up version of a file. Its columns, icons and streams come with
// catalog access; for now it carries its identity.
class CMorluxFileItem : public CNSEItem {
public:
    CMorluxFileItem() = default;
    CMorluxFileItem(int64_t fileId, const QString& name, const QString& volid);

    int64_t fileId() const { return fileId_; }
    QString volid() const { return volid_; }

    void Serialize(platform::ArchiveWriter& archive) const override;
    QString GetName() const override { return name_; }
    uint32_t GetAttributes(uint32_t requested) override;
    int CompareTo(CNSEItem& other, int column) override;

private:
    int64_t fileId_ = 0;
    QString name_;
    QString volid_;
};
