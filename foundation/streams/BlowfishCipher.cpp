/*
 * Expands a key into Blowfish's subkeys and substitution boxes, then encrypts or decrypts whole
 * buffers in place with them. The constructor runs the cipher on its own half-built tables, so p_
 * and s_ are final only when it returns; after that the const methods only read them. Single
 * blocks go through cryptBlock, and ECB buffers through cryptEcb, which repeats the same rounds
 * over four blocks at a time. CBC and CFB keep a running chain in local variables and go block by
 * block.
 */
#include "foundation/streams/BlowfishCipher.h"

#include "foundation/streams/BlowfishTables.h"

#include <cstring>
#include <stdexcept>

namespace {

// The bytes 01 02 03 04 give 0x01020304 on any host. Each byte is widened before its shift, since
// a plain int would overflow for a top byte of 0x80 or more.
uint32_t loadBig(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void storeBig(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// One 8-byte block as its two big-endian halves.
void storeBlock(unsigned char* p, uint32_t left, uint32_t right)
{
    storeBig(p, left);
    storeBig(p + 4, right);
}

// Changes only the two halves; the buffer stays as it is until the caller stores the result.
void xorBlockInto(const unsigned char* p, uint32_t& left, uint32_t& right)
{
    left ^= loadBig(p);
    right ^= loadBig(p + 4);
}

// Runs before the mode is looked at, so a bad length is reported first. 16 passes as two blocks;
// 12 leaves a remainder of 4 and is refused.
void checkBufferLength(int64_t length)
{
    if (length <= 0 || length % BlowfishCipher::kBlockSize != 0)
        throw std::invalid_argument("Incorrect buffer length");
}

// Blocks processed side by side: ECB blocks are independent, and the rounds of
// one block wait on table loads, so interleaving keeps the core busy.
constexpr int kLanes = 4;

}  // namespace

BlowfishCipher::BlowfishCipher(const void* key, int64_t keyLength, const void* initialValue)
{
    if (keyLength <= 0)
        throw std::invalid_argument("Incorrect key length");
    // The limit is applied in 64 bits, before the narrowing cast, so a huge length cannot wrap to
    // a small or negative int.
    const int length = keyLength > kMaxKeyLength ? kMaxKeyLength : static_cast<int>(keyLength);
    const auto* bytes = static_cast<const unsigned char*>(key);

    initialValue_[0] = initialValue_[1] = 0;
    // Copied as raw memory and not through loadBig, so the chain's starting words depend on the
    // host's byte order, unlike the data blocks.
    if (initialValue)
        std::memcpy(initialValue_, initialValue, sizeof initialValue_);

    std::memcpy(p_, blowfish::kInitialP, sizeof p_);
    std::memcpy(s_[0], blowfish::kInitialS0, sizeof s_[0]);
    std::memcpy(s_[1], blowfish::kInitialS1, sizeof s_[1]);
    std::memcpy(s_[2], blowfish::kInitialS2, sizeof s_[2]);
    std::memcpy(s_[3], blowfish::kInitialS3, sizeof s_[3]);

    // The key repeats cyclically across all 18 subkeys: the 3-byte key 01 02 03 gives 0x01020301
    // for the first word and 0x02030102 for the second.
    int next = 0;
    for (uint32_t& word : p_) {
        uint32_t keyWord = 0;
        for (int i = 0; i < 4; ++i) {
            keyWord = (keyWord << 8) | bytes[next];
            next = (next + 1) % length;
        }
        word ^= keyWord;
    }

    // Each result is both stored and fed into the next encryption, which already uses the entries
    // replaced so far. The order, p_ first and then the four boxes, is therefore part of the
    // cipher; left and right must not be reset between the loops.
    uint32_t left = 0, right = 0;
    for (int i = 0; i < 18; i += 2) {
        encryptBlock(left, right);
        p_[i] = left;
        p_[i + 1] = right;
    }
    for (auto& box : s_) {
        for (int i = 0; i < 256; i += 2) {
            encryptBlock(left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
}

// Each pass does two rounds with the roles of l and r exchanged, which saves swapping them. The
// last two subkeys go on crosswise: left comes from r and right from l. When decrypting, subkey
// turns 0 into 17 and 17 into 0, so the same code undoes the encryption.
template <bool Decrypt>
void BlowfishCipher::cryptBlock(uint32_t& left, uint32_t& right) const
{
    uint32_t l = left, r = right;
    for (int i = 0; i < 16; i += 2) {
        l ^= p_[subkey<Decrypt>(i)];
        r ^= f(l);
        r ^= p_[subkey<Decrypt>(i + 1)];
        l ^= f(r);
    }
    left = r ^ p_[subkey<Decrypt>(17)];
    right = l ^ p_[subkey<Decrypt>(16)];
}

void BlowfishCipher::encryptBlock(uint32_t& left, uint32_t& right) const
{
    cryptBlock<false>(left, right);
}

void BlowfishCipher::decryptBlock(uint32_t& left, uint32_t& right) const
{
    cryptBlock<true>(left, right);
}

template <bool Decrypt>
void BlowfishCipher::cryptEcb(unsigned char* data, int64_t blocks) const
{
    // Takes groups of four and leaves the rest to the loop below: 7 blocks make one group and
    // three single blocks.
    for (; blocks >= kLanes; blocks -= kLanes, data += kLanes * kBlockSize) {
        uint32_t l[kLanes], r[kLanes];
        for (int k = 0; k < kLanes; ++k) {
            l[k] = loadBig(data + k * kBlockSize);
            r[k] = loadBig(data + k * kBlockSize + 4);
        }
#pragma GCC unroll 8
        for (int i = 0; i < 16; i += 2) {
#pragma GCC unroll 4
            // These must stay the same steps as in cryptBlock, or a block's result would depend on
            // whether it fell into a group or the remainder.
            for (int k = 0; k < kLanes; ++k) {
                l[k] ^= p_[subkey<Decrypt>(i)];
                r[k] ^= f(l[k]);
                r[k] ^= p_[subkey<Decrypt>(i + 1)];
                l[k] ^= f(r[k]);
            }
        }
        // Stored half by half: going through storeBlock here measured slower.
        for (int k = 0; k < kLanes; ++k) {
            storeBig(data + k * kBlockSize, r[k] ^ p_[subkey<Decrypt>(17)]);
            storeBig(data + k * kBlockSize + 4, l[k] ^ p_[subkey<Decrypt>(16)]);
        }
    }
    for (; blocks > 0; --blocks, data += kBlockSize) {
        uint32_t l = loadBig(data), r = loadBig(data + 4);
        cryptBlock<Decrypt>(l, r);
        storeBlock(data, l, r);
    }
}

void BlowfishCipher::encryptBuffer(void* data, int64_t length, int mode) const
{
    checkBufferLength(length);
    auto* block = static_cast<unsigned char*>(data);
    const int64_t blocks = length / kBlockSize;
    // Local copies keep the object unchanged, so calls do not affect each other.
    uint32_t chainL = initialValue_[0], chainR = initialValue_[1];
    switch (mode) {
    case ECB:
        cryptEcb<false>(block, blocks);
        return;
    case CBC:
        for (int64_t i = 0; i < blocks; ++i, block += kBlockSize) {
            // The chain holds the previous encrypted block. After the plain block is mixed in and
            // encrypted, it is both the output and the input to the next step.
            xorBlockInto(block, chainL, chainR);
            encryptBlock(chainL, chainR);
            storeBlock(block, chainL, chainR);
        }
        return;
    case CFB:
        for (int64_t i = 0; i < blocks; ++i, block += kBlockSize) {
            encryptBlock(chainL, chainR);
            xorBlockInto(block, chainL, chainR);
            storeBlock(block, chainL, chainR);
        }
        return;
    default:
        throw std::invalid_argument("Incorrect mode");
    }
}

void BlowfishCipher::decryptBuffer(void* data, int64_t length, int mode) const
{
    checkBufferLength(length);
    auto* block = static_cast<unsigned char*>(data);
    const int64_t blocks = length / kBlockSize;
    uint32_t chainL = initialValue_[0], chainR = initialValue_[1];
    switch (mode) {
    case ECB:
        cryptEcb<true>(block, blocks);
        return;
    case CBC:
        for (int64_t i = 0; i < blocks; ++i, block += kBlockSize) {
            // Kept before storeBlock overwrites it in place, because the next block needs the
            // encrypted form as its chain.
            const uint32_t cipherL = loadBig(block), cipherR = loadBig(block + 4);
            uint32_t l = cipherL, r = cipherR;
            decryptBlock(l, r);
            storeBlock(block, l ^ chainL, r ^ chainR);
            chainL = cipherL;
            chainR = cipherR;
        }
        return;
    case CFB:
        for (int64_t i = 0; i < blocks; ++i, block += kBlockSize) {
            const uint32_t cipherL = loadBig(block), cipherR = loadBig(block + 4);
            // CFB encrypts the chain in both directions; only the XOR with the data undoes the
            // encryption, so decryptBlock has no place here.
            encryptBlock(chainL, chainR);
            storeBlock(block, cipherL ^ chainL, cipherR ^ chainR);
            chainL = cipherL;
            chainR = cipherR;
        }
        return;
    default:
        throw std::invalid_argument("Incorrect mode");
    }
}
