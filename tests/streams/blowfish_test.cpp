// OpenSSL's low-level Blowfish is the independent oracle here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "foundation/streams/BlowfishCipher.h"

#include <QByteArray>
#include <QtEndian>
#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Keeps the low byte of each number drawn. A fixed seed gives the same bytes in every run, but
// they depend on the order of calls: drawing the plain text before the key would change both.
std::vector<unsigned char> randomBytes(std::mt19937& rng, size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

// Each call to BF_ecb_encrypt handles exactly 8 bytes, so the size of data must be a multiple of
// 8; a shorter tail would be read and written past the end of the vector. The data is taken by
// value and changed in place, which leaves the caller's bytes as they were.
std::vector<unsigned char> opensslEcb(const unsigned char* key, int keyLength, std::vector<unsigned char> data, int direction)
{
    BF_KEY schedule;
    BF_set_key(&schedule, keyLength, key);
    for (size_t i = 0; i < data.size(); i += 8)
        BF_ecb_encrypt(data.data() + i, data.data() + i, &schedule, direction);
    return data;
}

// Passes no mode, so the results compared with OpenSSL's ECB also pin down the default mode of
// both buffer calls.
std::vector<unsigned char> ourEcb(const BlowfishCipher& cipher, std::vector<unsigned char> data, bool encrypt)
{
    if (encrypt)
        cipher.encryptBuffer(data.data(), static_cast<int64_t>(data.size()));
    else
        cipher.decryptBuffer(data.data(), static_cast<int64_t>(data.size()));
    return data;
}

}  // namespace

TEST(BlowfishCipher, PublishedEcbVectors)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
        {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
        // Variable key lengths over one plain block.
        {"f0", "fedcba9876543210", "f9ad597c49db005e"},
        {"f0e1", "fedcba9876543210", "e91d21c1d961a6d6"},
        {"f0e1d2", "fedcba9876543210", "e9c2b70a1bc65cf3"},
        {"f0e1d2c3", "fedcba9876543210", "be1e639408640f05"},
        {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
    };
    for (const Vector& v : vectors) {
        const QByteArray key = hex(v.key);
        // One object serves both directions and the single-block call below, so encrypting must
        // not disturb the key schedule.
        const BlowfishCipher cipher(key);
        QByteArray block = hex(v.plain);
        cipher.encryptBuffer(block.data(), block.size());
        EXPECT_EQ(block.toHex(), QByteArray(v.cipher)) << "key " << v.key;
        cipher.decryptBuffer(block.data(), block.size());
        EXPECT_EQ(block.toHex(), QByteArray(v.plain)) << "key " << v.key;

        uint32_t left = 0, right = 0;
        const QByteArray plain = hex(v.plain);
        // encryptBlock() takes the block as two numbers, the first four bytes being the
        // high-order-first left half. The plain block fedcba9876543210 becomes left = 0xfedcba98
        // and right = 0x76543210.
        left = qFromBigEndian<uint32_t>(plain.constData());
        right = qFromBigEndian<uint32_t>(plain.constData() + 4);
        cipher.encryptBlock(left, right);
        // The padding restores leading zeros that number() drops. A left half of 0x0aceab0f would
        // print as seven digits and shift the comparison.
        EXPECT_EQ(QByteArray::number(left, 16).rightJustified(8, '0') + QByteArray::number(right, 16).rightJustified(8, '0'),
                  QByteArray(v.cipher));
    }
}

TEST(BlowfishCipher, RandomKeysOfEveryLengthMatchOpenSsl)
{
    std::mt19937 rng(1105);
    for (int length = 1; length <= BlowfishCipher::kMaxKeyLength; ++length) {
        const auto key = randomBytes(rng, static_cast<size_t>(length));
        // Odd block counts exercise the interleaved path and its remainder.
        const auto plain = randomBytes(rng, 8 * static_cast<size_t>(1 + length % 11));
        // The plain text has 1 + length % 11 blocks, so it runs from 1 to 11 blocks: a 10-byte key
        // gets 11 and an 11-byte key gets 1.
        const BlowfishCipher cipher(key.data(), length);
        const auto expected = opensslEcb(key.data(), length, plain, BF_ENCRYPT);
        const auto encrypted = ourEcb(cipher, plain, true);
        ASSERT_EQ(encrypted, expected) << "key length " << length;
        // Decrypts the output just matched against OpenSSL, so a fault in decryption cannot be
        // hidden by a matching one in encryption.
        ASSERT_EQ(ourEcb(cipher, encrypted, false), plain) << "key length " << length;
    }
}

TEST(BlowfishCipher, KeyBeyond56BytesIsCut)
{
    std::mt19937 rng(57);
    const auto key = randomBytes(rng, 80);
    const auto plain = randomBytes(rng, 64);
    const BlowfishCipher first56(key.data(), 56);
    // The three lengths share their first 56 bytes and differ only in what follows, so equal
    // output means that the rest had no influence.
    for (int length : {57, 72, 80}) {
        const BlowfishCipher longer(key.data(), length);
        EXPECT_EQ(ourEcb(longer, plain, true), ourEcb(first56, plain, true)) << length;
    }
    // OpenSSL uses up to 72 key bytes, so it is given the length 56 explicitly. With a longer key
    // it would build another schedule and the two would not agree.
    EXPECT_EQ(ourEcb(first56, plain, true), opensslEcb(key.data(), 56, plain, BF_ENCRYPT));
}

// The Blowfish key schedule goes round the key bytes as often as it needs, so a one-byte key and
// 56 copies of that byte must give the same schedule.
TEST(BlowfishCipher, OneByteKeyIsThatByteRepeated)
{
    const unsigned char one = 0x5a;
    const std::vector<unsigned char> repeated(56, one);
    const std::vector<unsigned char> plain(16, 0x33);
    EXPECT_EQ(ourEcb(BlowfishCipher(&one, 1), plain, true), ourEcb(BlowfishCipher(repeated.data(), 56), plain, true));
}

TEST(BlowfishCipher, EcbEncryptsEqualBlocksAlike)
{
    const BlowfishCipher cipher(QByteArray("key"));
    // Sixteen equal bytes make two equal blocks. Chaining would make the second block's output
    // depend on the first, so equal halves show that there is none.
    const std::vector<unsigned char> plain(16, 'x');
    const auto encrypted = ourEcb(cipher, plain, true);
    EXPECT_TRUE(std::equal(encrypted.begin(), encrypted.begin() + 8, encrypted.begin() + 8));
    EXPECT_NE(encrypted, plain);
    EXPECT_EQ(ourEcb(cipher, encrypted, false), plain);
}

TEST(BlowfishCipher, BadLengthsThrowAndLeaveTheBufferAlone)
{
    // The inner handler checks the text and throws again, because EXPECT_THROW needs to see the
    // exception leave the statement.
    EXPECT_THROW(
        try { BlowfishCipher(nullptr, 0); } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Incorrect key length");
            throw;
        },
        std::exception);

    const BlowfishCipher cipher(QByteArray("secret"));
    // Zero is refused although it is a multiple of 8. Lengths 12, 15 and 17 contain whole blocks,
    // so they show that the length is checked before the first block is processed.
    for (int length : {0, 1, 7, 12, 15, 17}) {
        for (int mode : {BlowfishCipher::ECB, BlowfishCipher::CBC, BlowfishCipher::CFB}) {
            // The buffer is longer than the greatest length tried, and all 24 bytes are compared
            // afterwards.
            std::vector<unsigned char> buffer(24, 0xA5);
            const auto before = buffer;
            try {
                cipher.encryptBuffer(buffer.data(), length, mode);
                ADD_FAILURE() << "encrypt accepted " << length;
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "Incorrect buffer length");
            }
            try {
                cipher.decryptBuffer(buffer.data(), length, mode);
                ADD_FAILURE() << "decrypt accepted " << length;
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "Incorrect buffer length");
            }
            EXPECT_EQ(buffer, before) << length;
        }
    }
}

// The initial value is read as two native words, while OpenSSL reads its
// IV big-endian: the same chain needs the IV's word bytes reversed.
TEST(BlowfishCipher, ChainedModesMatchOpenSslAndRestartEveryCall)
{
    std::mt19937 rng(2);
    const auto key = randomBytes(rng, 16);
    const auto plain = randomBytes(rng, 8 * 37);
    // On a little-endian machine the bytes 76 98 ba fe read as the word 0xfeba9876, which OpenSSL
    // gets from fe ba 98 76. The second words match in the same way as 0x76543210.
    const unsigned char ourIv[8] = {0x76, 0x98, 0xba, 0xfe, 0x10, 0x32, 0x54, 0x76};
    const unsigned char bigEndianIv[8] = {0xfe, 0xba, 0x98, 0x76, 0x76, 0x54, 0x32, 0x10};
    const BlowfishCipher cipher(key.data(), 16, ourIv);
    BF_KEY schedule;
    BF_set_key(&schedule, 16, key.data());

    std::vector<unsigned char> expectedCbc(plain.size());
    unsigned char iv[8];
    std::copy(bigEndianIv, bigEndianIv + 8, iv);
    BF_cbc_encrypt(plain.data(), expectedCbc.data(), static_cast<long>(plain.size()), &schedule, iv, BF_ENCRYPT);

    std::vector<unsigned char> expectedCfb(plain.size());
    // BF_cbc_encrypt leaves the last cipher block in iv, so it has to be filled again before the
    // next mode starts.
    std::copy(bigEndianIv, bigEndianIv + 8, iv);
    // OpenSSL keeps its position within the current 8-byte block here, and a new chain must begin
    // at 0.
    int num = 0;
    BF_cfb64_encrypt(plain.data(), expectedCfb.data(), static_cast<long>(plain.size()), &schedule, iv, &num, BF_ENCRYPT);

    struct Case {
        int mode;
        const std::vector<unsigned char>& expected;
    };
    for (const Case& c : {Case{BlowfishCipher::CBC, expectedCbc}, Case{BlowfishCipher::CFB, expectedCfb}}) {
        // The second round would differ if the first had left its chain state in the cipher. Each
        // call has to start from the initial value given to the constructor.
        for (int round = 0; round < 2; ++round) {
            auto buffer = plain;
            cipher.encryptBuffer(buffer.data(), static_cast<int64_t>(buffer.size()), c.mode);
            EXPECT_EQ(buffer, c.expected) << "mode " << c.mode << " round " << round;
            cipher.decryptBuffer(buffer.data(), static_cast<int64_t>(buffer.size()), c.mode);
            EXPECT_EQ(buffer, plain) << "mode " << c.mode;
        }
    }
}
