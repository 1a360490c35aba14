#include "platform/DataProtection.h"

#include "platform/DescriptorIo.h"
#include "platform/MachineRoot.h"
#include "platform/PrivateFiles.h"
#include "platform/UniqueFd.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
const QByteArray kMagic("MDP1");

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Wipes the key bytes when they go out of scope.
struct KeyBytes {
    QByteArray bytes;
    ~KeyBytes()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
};

// 0 when the key was read; the errno of a failed open; EINVAL for a file
// that is not a key.
int readKeyFile(const QByteArray& path, QByteArray& key)
{
    const UniqueFd file(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return errno;
    // One byte more than a key, so that a longer file shows.
    key.resize(kKeySize + 1);
    if (readUpTo(file.get(), key.data(), static_cast<size_t>(key.size())) != size_t(kKeySize)) {
        OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
        key.clear();
        return EINVAL;
    }
    key.resize(kKeySize);
    return 0;
}

void makeFolder(const QByteArray& path, mode_t mode)
{
    (void)makeFolderWithMode(path.toStdString(), mode);
}

// Writes a fresh key beside the final name and links it into place, so two
// processes making the key at once agree on the one that won.
bool createKeyFile(const QByteArray& path, QByteArray& key)
{
    const QByteArray root = QByteArray::fromStdString(machineRootPrefix());
    makeFolder(root + "/etc", 0755);
    makeFolder(root + "/etc/morlux", 0700);
    QByteArray fresh(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeySize) != 1)
        return false;
    QByteArray temporary = path + ".XXXXXX";
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid())
        return false;
    const bool written = ::fchmod(file.get(), 0600) == 0 &&
                         ::write(file.get(), fresh.constData(), kKeySize) == kKeySize && ::fsync(file.get()) == 0;
    file.reset();
    int linkError = EIO;
    if (written)
        linkError = ::link(temporary.constData(), path.constData()) == 0 ? 0 : errno;
    ::unlink(temporary.constData());
    OPENSSL_cleanse(fresh.data(), kKeySize);
    if (linkError != 0 && linkError != EEXIST)
        return false;
    return readKeyFile(path, key) == 0;
}

bool machineKey(bool createWhenMissing, QByteArray& key)
{
    const QByteArray path = machineKeyPath().toLocal8Bit();
    const int error = readKeyFile(path, key);
    if (error == 0)
        return true;
    return createWhenMissing && error == ENOENT && createKeyFile(path, key);
}

}  // namespace

QString machineKeyPath()
{
    return QString::fromStdString(systemPath("/etc/morlux/machine.key"));
}

std::optional<QByteArray> protectForMachine(const QByteArray& plain)
{
    KeyBytes key;
    if (!machineKey(true, key.bytes))
        return std::nullopt;
    QByteArray nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1)
        return std::nullopt;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    QByteArray cipherText(plain.size() + 16, '\0');
    int length = 0;
    int finalLength = 0;
    QByteArray tag(kTagSize, '\0');
    const auto* keyData = reinterpret_cast<const unsigned char*>(key.bytes.constData());
    const auto* nonceData = reinterpret_cast<const unsigned char*>(nonce.constData());
    auto* out = reinterpret_cast<unsigned char*>(cipherText.data());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keyData, nonceData) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &length, reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
        return std::nullopt;
    cipherText.resize(length + finalLength);
    return kMagic + nonce + cipherText + tag;
}

std::optional<QByteArray> unprotectForMachine(const QByteArray& blob)
{
    const int header = static_cast<int>(kMagic.size()) + kNonceSize;
    if (blob.size() < header + kTagSize || !blob.startsWith(kMagic))
        return std::nullopt;
    KeyBytes key;
    if (!machineKey(false, key.bytes))
        return std::nullopt;
    const QByteArray nonce = blob.mid(kMagic.size(), kNonceSize);
    const QByteArray cipherText = blob.mid(header, blob.size() - header - kTagSize);
    QByteArray tag = blob.right(kTagSize);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    QByteArray plain(cipherText.size() + 16, '\0');
    int length = 0;
    int finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.bytes.constData()),
                           reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &length, reinterpret_cast<const unsigned char*>(cipherText.constData()),
                          static_cast<int>(cipherText.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + length, &finalLength) != 1)
        return std::nullopt;
    plain.resize(length + finalLength);
    return plain;
}

}  // namespace platform
