#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <vector>

// One element of an item-id list: cb (16 bits, the element's length), the
// module's signature (16 bits), the payload, and zero padding so that cb is a
// multiple of 4. A list is its elements followed by a 16-bit zero.
namespace platform {

inline constexpr uint16_t kItemIdSignature = 0x3A7C;
inline constexpr int kItemIdHeaderSize = 4;

// Empty when the payload does not fit a 16-bit cb.
QByteArray frameItemId(QByteArrayView payload, uint16_t signature = kItemIdSignature);

// The cb - 4 bytes after the signature (padding included), or nothing: the
// end of the list (cb 0), a cb below 4 or past the bytes given, or another
// signature. Reads at most the bytes given.
std::optional<QByteArrayView> itemIdPayload(QByteArrayView element, uint16_t signature = kItemIdSignature);

// Splits a list into its elements (each with its header); nothing when an
// element runs past the end or the terminator is missing.
std::optional<std::vector<QByteArrayView>> splitItemIdList(QByteArrayView list);

QByteArray joinItemIdList(const std::vector<QByteArray>& elements);

}  // namespace platform
