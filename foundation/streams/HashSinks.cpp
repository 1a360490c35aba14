/*
 * Computes digests through OpenSSL while bytes stream past. HashSink feeds each write into one
 * running context and answers digest() from a copy of it, so asking midway does not disturb the
 * stream. HashSinkSink puts such a hash in front of another sink: write opens the downstream sink,
 * hashes the bytes as given and passes them to the virtual writeData. Closing either sink restarts
 * the digest, so it has to be read before close().
 */
#include "foundation/streams/HashSinks.h"

#include "foundation/MorluxException.h"

#include <openssl/evp.h>

#include <new>

namespace {

const EVP_MD* digestOf(HashAlgorithm algorithm)
{
    switch (algorithm) {
    case HashAlgorithm::SHA1: return EVP_sha1();
    case HashAlgorithm::SHA256: return EVP_sha256();
    case HashAlgorithm::MD5: break;
    }
    return EVP_md5();
}

}  // namespace

QString digestHex(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex());
}

QString digestBase64(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toBase64());
}

namespace {

QByteArray md5Of(const QByteArray& bytes)
{
    MD5Sink sink;
    sink.write(bytes.constData(), bytes.size());
    return sink.digest();
}

}  // namespace

QString md5Hex(const QByteArray& bytes)
{
    return digestHex(md5Of(bytes));
}

QString md5Base64(const QByteArray& bytes)
{
    return digestBase64(md5Of(bytes));
}

void HashSink::ContextFree::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

HashSink::HashSink(HashAlgorithm algorithm) : algorithm_(algorithm), context_(EVP_MD_CTX_new())
{
    if (!context_)
        throw std::bad_alloc();
    // A new context has no algorithm yet; close() gives it one, so construction and restart share
    // the same path.
    close();
}

HashSink::~HashSink() = default;

void HashSink::close()
{
    if (EVP_DigestInit_ex(context_.get(), digestOf(algorithm_), nullptr) != 1)
        throw MorluxException("HashSink: digest not available", -1);
}

int64_t HashSink::write(const char* data, int64_t length)
{
    // A negative length cast to size_t would become a huge count, so only positive lengths reach
    // OpenSSL.
    if (length > 0)
        EVP_DigestUpdate(context_.get(), data, static_cast<size_t>(length));
    total_ += length;
    return length;
}

QByteArray HashSink::digest() const
{
    std::unique_ptr<evp_md_ctx_st, ContextFree> copy(EVP_MD_CTX_new());
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Finalising ends a context, so the copy is finalised and the running one can take more bytes.
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), value, &size) != 1)
        throw MorluxException("HashSink: digest failed", -1);
    return QByteArray(reinterpret_cast<const char*>(value), static_cast<qsizetype>(size));
}

HashSinkSink::HashSinkSink(std::unique_ptr<ISink> downstream, HashAlgorithm algorithm)
    : hash_(algorithm), downstream_(std::move(downstream))
{
}

HashSinkSink::~HashSinkSink() = default;

bool HashSinkSink::open()
{
    return downstream_ && downstream_->open();
}

void HashSinkSink::close()
{
    if (downstream_)
        downstream_->close();
    hash_.close();
}

int64_t HashSinkSink::write(const char* data, int64_t length)
{
    // Runs on each write, so the downstream open() has to tolerate calls on a sink that is already
    // open.
    if (!open())
        return -1;
    // Hashed before forwarding: when writeData falls short, the digest already includes these
    // bytes, and a new attempt has to start with close().
    hash_.write(data, length);
    if (writeData(data, length) != length)
        throw MorluxException("HashSinkSink::write failed", -1);
    return length;
}

int64_t HashSinkSink::writeData(const char* data, int64_t length)
{
    return downstream_->write(data, length);
}
