#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The little-endian archive in which a module writes an item's identity, with
// the string layout of the shell world's archives: 0xFF, the tag 0xFFFE, a
// length in UTF-16 code units (one byte below 255, else 0xFF and 16 bits
// below 0xFFFE, else 0xFFFF and 32 bits, else 0xFFFFFFFF and 64 bits), then
// the code units without a terminator.
namespace platform {

class ArchiveWriter {
public:
    void writeByte(uint8_t value) { bytes_.append(static_cast<char>(value)); }
    void writeUInt16(uint16_t value);
    void writeUInt32(uint32_t value);
    void writeInt64(int64_t value);
    void writeString(const QString& text);

    const QByteArray& bytes() const { return bytes_; }

private:
    void writeLittleEndian(uint64_t value, int size);

    QByteArray bytes_;
};

// Reads from bytes that came from outside: every read checks what is left
// first, and a failed read leaves the reader failed for good. A string's
// length is checked against the bytes left before any text is made.
class ArchiveReader {
public:
    explicit ArchiveReader(QByteArrayView bytes) : bytes_(bytes) {}
    // The reader only views its bytes: they must outlive it.
    explicit ArchiveReader(QByteArray&&) = delete;

    bool readByte(uint8_t& value);
    bool readUInt16(uint16_t& value);
    bool readUInt32(uint32_t& value);
    bool readInt64(int64_t& value);
    // Also accepts the untagged form: that many 8-bit characters.
    bool readString(QString& text);

    bool failed() const { return failed_; }
    int64_t remaining() const { return bytes_.size() - position_; }

private:
    bool readLittleEndian(uint64_t& value, int size);
    bool readLength(uint64_t& length, bool& wide);
    bool fail()
    {
        failed_ = true;
        return false;
    }

    QByteArrayView bytes_;
    int64_t position_ = 0;
    bool failed_ = false;
};

}  // namespace platform
