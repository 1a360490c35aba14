#pragma once

#include "shellkit/ItemIdArchive.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// The identity of a folder or file version as the browser writes it into an
// item id: version byte 1, kind, name, 64-bit id, volid.
struct NSEItemId {
    enum Kind : uint8_t { FileVersion = 0, Folder = 1 };
    static constexpr uint8_t kVersion = 1;

    Kind kind = Folder;
    QString name;
    int64_t id = 0;
    QString volid;

    void write(platform::ArchiveWriter& archive) const;
    // Nothing unless every field is there, the version is 1, the kind is
    // known and the volid has its exact form: ids come from outside.
    static std::optional<NSEItemId> read(platform::ArchiveReader& archive);

    QByteArray payload() const;
    // The framed element (cb, signature, payload, padding).
    QByteArray element() const;
    static std::optional<NSEItemId> fromElement(QByteArrayView element);
};
