#pragma once

#include "foundation/streams/ISink.h"

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_md_ctx_st;

enum class HashAlgorithm { MD5, SHA1, SHA256 };

// Hex (lower case) and Base64 (padded) texts of a digest, and of the MD5 of
// some bytes: the forms in which objects are named and checked.
QString digestHex(const QByteArray& digest);
QString digestBase64(const QByteArray& digest);
QString md5Hex(const QByteArray& bytes);
QString md5Base64(const QByteArray& bytes);

// Keeps only the digest of the bytes written to it.
class HashSink : public ISink {
public:
    explicit HashSink(HashAlgorithm algorithm = HashAlgorithm::MD5);
    ~HashSink() override;
    HashSink(const HashSink&) = delete;
    HashSink& operator=(const HashSink&) = delete;

    bool open() override { return true; }
    // Starts an empty digest.
    void close() override;
    int64_t write(const char* data, int64_t length) override;

    // The digest of the bytes written since construction or the last close;
    // more bytes may follow.
    QByteArray digest() const;
    QString md5Hex() const { return digestHex(digest()); }
    QString md5Base64() const { return digestBase64(digest()); }

private:
    struct ContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    HashAlgorithm algorithm_;
    std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

class MD5Sink : public HashSink {
public:
    MD5Sink() : HashSink(HashAlgorithm::MD5) {}
};

// Hashes every byte written and hands it on to an owned downstream sink
// through writeData, which subclasses override to transform the bytes; the
// digest is always of the bytes as written here.
class HashSinkSink : public ISink {
public:
    explicit HashSinkSink(std::unique_ptr<ISink> downstream, HashAlgorithm algorithm = HashAlgorithm::MD5);
    ~HashSinkSink() override;

    bool open() override;
    // Closes the downstream sink and starts an empty digest.
    void close() override;
    // -1 when the downstream sink cannot be opened (nothing hashed); throws
    // MorluxException "HashSinkSink::write failed" when writeData takes less.
    int64_t write(const char* data, int64_t length) override;
    virtual int64_t writeData(const char* data, int64_t length);

    QString md5Hex() const { return hash_.md5Hex(); }
    QString md5Base64() const { return hash_.md5Base64(); }

protected:
    ISink* downstream() const { return downstream_.get(); }
    HashSink& hash() { return hash_; }

private:
    HashSink hash_;
    std::unique_ptr<ISink> downstream_;
};
