#pragma once

#include <QByteArray>

#include <cstdint>

// The Blowfish block cipher (64-bit blocks, 16 rounds, keys of 1 to 56 bytes)
// with in-place buffer operations. Block halves are big-endian, so ECB output
// equals the published test vectors. Read-only after construction: one
// cipher serves any number of threads at once.
class BlowfishCipher {
public:
    enum Mode : int { ECB = 0, CBC = 1, CFB = 2 };
    static constexpr int kMaxKeyLength = 56;
    static constexpr int kBlockSize = 8;

    // Longer keys are cut to their first 56 bytes; an empty key throws
    // std::invalid_argument("Incorrect key length"). The 8-byte initial value
    // (read as two native words; null means zero) seeds the chained modes.
    BlowfishCipher(const void* key, int64_t keyLength, const void* initialValue = nullptr);
    explicit BlowfishCipher(const QByteArray& key) : BlowfishCipher(key.constData(), key.size()) {}

    void encryptBlock(uint32_t& left, uint32_t& right) const;
    void decryptBlock(uint32_t& left, uint32_t& right) const;

    // In place over whole 8-byte blocks. A length of 0 or one that is not a
    // multiple of 8 throws std::invalid_argument("Incorrect buffer length")
    // and leaves the buffer alone. The chained modes start from the initial
    // value at every call.
    void encryptBuffer(void* data, int64_t length, int mode = ECB) const;
    void decryptBuffer(void* data, int64_t length, int mode = ECB) const;

private:
    uint32_t f(uint32_t x) const
    {
        return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
    }
    // Decryption is encryption with the subkeys taken in reverse order.
    template <bool Decrypt>
    static constexpr int subkey(int n) { return Decrypt ? 17 - n : n; }
    template <bool Decrypt>
    void cryptBlock(uint32_t& left, uint32_t& right) const;
    template <bool Decrypt>
    void cryptEcb(unsigned char* data, int64_t blocks) const;

    uint32_t initialValue_[2];
    uint32_t p_[18];
    uint32_t s_[4][256];
};
