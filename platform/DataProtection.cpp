/*
 * Encrypts small byte strings so that only a holder of this machine's key file can read them or
 * alter them unnoticed. Protecting reads the key, makes it if there is none, and packs marker,
 * nonce, ciphertext and tag into one blob; unprotecting splits the blob at the same offsets and
 * returns plaintext only once the tag has matched. Both go through the same folder walk and key
 * reader, and only protecting may create anything. Tightening the rights of an existing key is a
 * separate step that leaves the key bytes alone.
 */
#include "platform/DataProtection.h"

#include "platform/DescriptorIo.h"
#include "platform/MachineRoot.h"
#include "platform/PrivateFiles.h"
#include "platform/UniqueFd.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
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

// Lets the unique_ptr free the context on every early return.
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

constexpr const char* kKeyName = "machine.key";

mode_t keyMode(std::optional<gid_t> group) { return group ? 0640 : 0600; }
mode_t folderMode(std::optional<gid_t> group) { return group ? 0750 : 0700; }

// The group first, then the mode: the object is never open to a group it was
// not meant for.
int restrict(int fd, mode_t mode, std::optional<gid_t> group)
{
    // A refusal is reported as EPERM before anything has been changed.
    if (!rightsChangeRefusal(fd).empty())
        return EPERM;
    // An owner of -1 leaves the owner as it is; only the group changes.
    if (group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0)
        return errno;
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

// Opened relative to a folder already held, and a link under that name fails instead of leading
// elsewhere.
UniqueFd openFolder(int parent, const char* name)
{
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// <root>/etc/morlux, made when missing and `create`; invalid with *error set
// when it cannot be had.
UniqueFd openKeyFolder(bool create, std::optional<gid_t> group, int* error)
{
    // Must run directly after the failing call, while errno still belongs to it.
    const auto failed = [error] {
        *error = errno;
        return UniqueFd();
    };
    const std::string prefix = machineRootPrefix();
    const UniqueFd root(::open(prefix.empty() ? "/" : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return failed();
    // Two processes may make the folder at once, so finding it already there counts as success.
    if (create && ::mkdirat(root.get(), "etc", 0755) != 0 && errno != EEXIST)
        return failed();
    const UniqueFd etc = openFolder(root.get(), "etc");
    if (!etc.valid())
        return failed();
    // Made closed, and opened to the group once it has that group.
    const bool made = create && ::mkdirat(etc.get(), "morlux", 0700) == 0;
    if (create && !made && errno != EEXIST)
        return failed();
    UniqueFd folder = openFolder(etc.get(), "morlux");
    if (!folder.valid())
        return failed();
    // Only a folder made by this call gets its rights here; an existing one keeps what it has
    // until secureMachineKey is called.
    if (made) {
        if (const int restricted = restrict(folder.get(), folderMode(group), group)) {
            *error = restricted;
            return {};
        }
    }
    *error = 0;
    return folder;
}

// 0 when the key was read; the errno of a failed open; EINVAL for a file
// that is not a key.
int readKeyFile(QByteArray& key)
{
    int error = 0;
    const UniqueFd folder = openKeyFolder(false, std::nullopt, &error);
    if (!folder.valid())
        return error;
    const UniqueFd file(::openat(folder.get(), kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return errno;
    // One byte more than a key, so that a longer file shows.
    key.resize(kKeySize + 1);
    // The buffer takes 33 bytes, so a count of exactly 32 proves the file is neither shorter nor
    // longer than a key. Whatever was read from a wrong file is wiped before the buffer is let go.
    if (readUpTo(file.get(), key.data(), static_cast<size_t>(key.size())) != size_t(kKeySize)) {
        OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
        key.clear();
        return EINVAL;
    }
    key.resize(kKeySize);
    return 0;
}

// A fresh key in a file of a random name beside the final one, given its
// group and mode before its bytes and linked into place, so two processes
// making the key at once agree on the one that won.
bool createKeyFile(QByteArray& key, std::optional<gid_t> group)
{
    int error = 0;
    const UniqueFd folder = openKeyFolder(true, group, &error);
    if (!folder.valid())
        return false;
    QByteArray fresh(kKeySize, '\0');
    unsigned char suffix[8];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeySize) != 1 ||
        RAND_bytes(suffix, sizeof suffix) != 1)
        return false;
    // Eight random bytes become 16 hex digits after "machine.key.", and O_EXCL below rejects a
    // name that exists after all.
    const QByteArray temporary =
        QByteArray(kKeyName) + '.' + QByteArray(reinterpret_cast<const char*>(suffix), sizeof suffix).toHex();
    UniqueFd file(::openat(folder.get(), temporary.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return false;
    // The order matters: rights before bytes, and bytes flushed before the link makes them
    // visible, so the final name does not lead to a half-written key.
    const bool written = restrict(file.get(), keyMode(group), group) == 0 &&
                         ::write(file.get(), fresh.constData(), kKeySize) == kKeySize && ::fsync(file.get()) == 0;
    file.reset();
    // Stays at EIO when writing failed, so that case ends in false without a link being tried.
    int linkError = EIO;
    // linkat fails when the name exists, where a rename would replace the key and make every blob
    // under the old one unreadable.
    if (written)
        linkError = ::linkat(folder.get(), temporary.constData(), folder.get(), kKeyName, 0) == 0 ? 0 : errno;
    ::unlinkat(folder.get(), temporary.constData(), 0);
    OPENSSL_cleanse(fresh.data(), kKeySize);
    // EEXIST means another process linked its key first, which is as good as success.
    if (linkError != 0 && linkError != EEXIST)
        return false;
    // Reads the file back instead of returning the fresh bytes, because after a lost race the key
    // in force is the other process's.
    return readKeyFile(key) == 0;
}

}  // namespace

QString machineKeyPath()
{
    return QString::fromStdString(systemPath("/etc/morlux/machine.key"));
}

std::optional<QByteArray> protectForMachine(const QByteArray& plain, std::optional<gid_t> group)
{
    KeyBytes key;
    const int error = readKeyFile(key.bytes);
    // Only a missing key may be made. With EACCES or EINVAL a key file may well exist, so
    // protection fails rather than starting a second key.
    if (error != 0 && (error != ENOENT || !createKeyFile(key.bytes, group)))
        return std::nullopt;
    // A new random nonce for each blob: GCM loses its protection when a nonce repeats under one
    // key. Twelve bytes is the cipher's default length, so none has to be set.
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
    // GCM adds no padding, so the ciphertext is as long as the plaintext: 100 bytes of input give
    // a blob of 4 + 12 + 100 + 16 = 132.
    cipherText.resize(length + finalLength);
    return kMagic + nonce + cipherText + tag;
}

// Checks form only. The shortest match is 4 + 12 + 16 = 32 bytes, the blob of an empty plaintext;
// whether the content is genuine shows in unprotectForMachine.
bool isMachineProtected(const QByteArray& bytes)
{
    return bytes.size() >= kMagic.size() + kNonceSize + kTagSize && bytes.startsWith(kMagic);
}

std::optional<QByteArray> unprotectForMachine(const QByteArray& blob, int* keyError)
{
    if (keyError)
        *keyError = 0;
    if (!isMachineProtected(blob))
        return std::nullopt;
    const int header = static_cast<int>(kMagic.size()) + kNonceSize;
    KeyBytes key;
    const int error = readKeyFile(key.bytes);
    // Set before decrypting, so an empty result with *keyError 0 means that the blob was at fault
    // and not access to the key.
    if (keyError)
        *keyError = error;
    if (error != 0)
        return std::nullopt;
    const QByteArray nonce = blob.mid(kMagic.size(), kNonceSize);
    // In a 132-byte blob the header takes 16 bytes, which leaves 132 - 16 - 16 = 100 bytes of
    // ciphertext.
    const QByteArray cipherText = blob.mid(header, blob.size() - header - kTagSize);
    QByteArray tag = blob.right(kTagSize);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    QByteArray plain(cipherText.size() + 16, '\0');
    int length = 0;
    int finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The update step already writes plaintext, but it is unverified until the final step has
    // compared the tag, so the tag must be set before that step and a mismatch returns nothing.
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

int secureMachineKey(std::optional<gid_t> group)
{
    int error = 0;
    const UniqueFd folder = openKeyFolder(false, std::nullopt, &error);
    if (!folder.valid())
        return error == ENOENT ? 0 : error;
    // The folder is restricted before the key is looked up, so it gets its rights even when it
    // holds no key.
    if ((error = restrict(folder.get(), folderMode(group), group)) != 0)
        return error;
    // O_NONBLOCK keeps the open from hanging if a FIFO has this name; the file type check below
    // then rejects it.
    const UniqueFd file(::openat(folder.get(), kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return errno == ENOENT ? 0 : errno;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    return restrict(file.get(), keyMode(group), group);
}

}  // namespace platform
