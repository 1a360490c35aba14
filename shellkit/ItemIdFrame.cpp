/*
 * Wraps item payloads in length-prefixed, signed elements and takes them apart again. frameItemId
 * builds one element and joinItemIdList strings several together; splitItemIdList cuts a list by
 * lengths alone, leaving the signature to itemIdPayload. The reading functions return views, so
 * the caller's bytes must outlive the results.
 */
#include "shellkit/ItemIdFrame.h"

namespace platform {

namespace {

uint16_t readUInt16(QByteArrayView bytes, qsizetype at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

void appendUInt16(QByteArray& bytes, uint16_t value)
{
    bytes.append(static_cast<char>(value & 0xFF));
    bytes.append(static_cast<char>(value >> 8));
}

}  // namespace

QByteArray frameItemId(QByteArrayView payload, uint16_t signature)
{
    // The outer % 4 turns a padding of 4 into 0: 5 bytes get 3 and 8 bytes get none, and both give
    // a cb of 12.
    const qsizetype padding = (4 - payload.size() % 4) % 4;
    const qsizetype cb = kItemIdHeaderSize + payload.size() + padding;
    if (cb > 0xFFFF)
        return {};
    QByteArray element;
    element.reserve(cb);
    appendUInt16(element, static_cast<uint16_t>(cb));
    appendUInt16(element, signature);
    element.append(payload);
    element.append(padding, '\0');
    return element;
}

std::optional<QByteArrayView> itemIdPayload(QByteArrayView element, uint16_t signature)
{
    if (element.size() < 2)
        return std::nullopt;
    const uint16_t cb = readUInt16(element, 0);
    if (cb < kItemIdHeaderSize || cb > element.size())
        return std::nullopt;
    // Bytes 2 and 3 exist here, since cb is at least 4 and within the element.
    if (readUInt16(element, 2) != signature)
        return std::nullopt;
    return element.sliced(kItemIdHeaderSize, cb - kItemIdHeaderSize);
}

std::optional<std::vector<QByteArrayView>> splitItemIdList(QByteArrayView list)
{
    std::vector<QByteArrayView> elements;
    qsizetype at = 0;
    while (true) {
        if (list.size() - at < 2)
            return std::nullopt;
        const uint16_t cb = readUInt16(list, at);
        // Only the terminator ends the list successfully; whatever follows it is ignored.
        if (cb == 0)
            return elements;
        if (cb < kItemIdHeaderSize || cb > list.size() - at)
            return std::nullopt;
        elements.push_back(list.sliced(at, cb));
        // cb is at least 4 here, so every pass moves forward.
        at += cb;
    }
}

QByteArray joinItemIdList(const std::vector<QByteArray>& elements)
{
    QByteArray list;
    for (const QByteArray& element : elements)
        list += element;
    appendUInt16(list, 0);
    return list;
}

}  // namespace platform
