/*
 * Turns integers and strings into little-endian bytes and back, independent of the host's own byte
 * order. The writer only appends, while the reader moves a position forward through a view, so
 * fields must be read in the order they were written. Each fixed-size read goes through
 * readLittleEndian, which holds the bounds check, and readString adds a check of its own for the
 * text. Once a read has failed, the later ones fail too, so a caller may read several fields and
 * test failed() once.
 */
#include "shellkit/ItemIdArchive.h"

namespace platform {

void ArchiveWriter::writeLittleEndian(uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes_.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void ArchiveWriter::writeUInt16(uint16_t value) { writeLittleEndian(value, 2); }
void ArchiveWriter::writeUInt32(uint32_t value) { writeLittleEndian(value, 4); }
void ArchiveWriter::writeInt64(int64_t value) { writeLittleEndian(static_cast<uint64_t>(value), 8); }

void ArchiveWriter::writeString(const QString& text)
{
    // With two characters, "Hi" becomes FF FE FF 02 48 00 69 00. With 300 characters the length
    // byte is FF, followed by 2C 01, and 600 bytes of text come after it.
    const auto length = static_cast<uint64_t>(text.size());
    writeByte(0xFF);
    writeUInt16(0xFFFE);
    if (length < 0xFF) {
        writeByte(static_cast<uint8_t>(length));
    } else {
        writeByte(0xFF);
        if (length < 0xFFFE) {
            writeUInt16(static_cast<uint16_t>(length));
        } else {
            writeUInt16(0xFFFF);
            if (length < 0xFFFFFFFF) {
                writeUInt32(static_cast<uint32_t>(length));
            } else {
                writeUInt32(0xFFFFFFFF);
                writeLittleEndian(length, 8);
            }
        }
    }
    for (const QChar c : text)
        writeUInt16(c.unicode());
}

bool ArchiveReader::readLittleEndian(uint64_t& value, int size)
{
    // On failure neither value nor the position changes, so a short read consumes nothing.
    if (failed_ || remaining() < size)
        return fail();
    value = 0;
    // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits.
    for (int i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[position_ + i])) << (8 * i);
    position_ += size;
    return true;
}

bool ArchiveReader::readByte(uint8_t& value)
{
    uint64_t v = 0;
    if (!readLittleEndian(v, 1))
        return false;
    value = static_cast<uint8_t>(v);
    return true;
}

bool ArchiveReader::readUInt16(uint16_t& value)
{
    uint64_t v = 0;
    if (!readLittleEndian(v, 2))
        return false;
    value = static_cast<uint16_t>(v);
    return true;
}

bool ArchiveReader::readUInt32(uint32_t& value)
{
    uint64_t v = 0;
    if (!readLittleEndian(v, 4))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ArchiveReader::readInt64(int64_t& value)
{
    uint64_t v = 0;
    if (!readLittleEndian(v, 8))
        return false;
    value = static_cast<int64_t>(v);
    return true;
}

bool ArchiveReader::readLength(uint64_t& length, bool& wide)
{
    wide = false;
    uint8_t shortLength = 0;
    if (!readByte(shortLength))
        return false;
    if (shortLength < 0xFF) {
        length = shortLength;
        return true;
    }
    uint16_t word = 0;
    if (!readUInt16(word))
        return false;
    // A first word of 0xFFFE is the tag and not a length, so the length starts over with a new
    // byte. Without the tag, this same word is already the 16-bit length and falls through to the
    // test below.
    if (word == 0xFFFE) {
        wide = true;
        if (!readByte(shortLength))
            return false;
        if (shortLength < 0xFF) {
            length = shortLength;
            return true;
        }
        if (!readUInt16(word))
            return false;
    }
    if (word < 0xFFFF) {
        length = word;
        return true;
    }
    uint32_t dword = 0;
    if (!readUInt32(dword))
        return false;
    if (dword < 0xFFFFFFFF) {
        length = dword;
        return true;
    }
    return readLittleEndian(length, 8);
}

bool ArchiveReader::readString(QString& text)
{
    uint64_t length = 0;
    bool wide = false;
    if (!readLength(length, wide))
        return false;
    const uint64_t left = static_cast<uint64_t>(remaining());
    // Dividing what is left, instead of doubling length, avoids overflow with a huge 64-bit
    // length. With 7 bytes left, a wide string may have at most 3 units.
    if (length > left || (wide && length > left / 2))
        return fail();
    const auto count = static_cast<qsizetype>(length);
    if (wide) {
        text.resize(count);
        for (qsizetype i = 0; i < count; ++i) {
            uint16_t unit = 0;
            // The result can be ignored because the check above has already ensured two bytes for
            // every unit.
            readUInt16(unit);
            text[i] = QChar(unit);
        }
    } else {
        text = QString::fromLocal8Bit(bytes_.sliced(position_, count));
        position_ += count;
    }
    return true;
}

}  // namespace platform
