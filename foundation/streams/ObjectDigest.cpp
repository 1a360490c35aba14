/*
 * Works out what a file would become as a stored object by draining a compressing, optionally
 * encrypting source and hashing its output. The public functions only build the source chain, from
 * a path or an open descriptor, and digestOf pulls it through in chunks. The hash and the count
 * are both of the transformed bytes, not of the file's own content.
 */
#include "foundation/streams/ObjectDigest.h"

#include "foundation/MorluxException.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/WinFileSource.h"

#include <QDir>

#include <vector>

namespace {

ObjectDigest digestOf(DeflateSource& source, ISink* keep = nullptr)
{
    MD5Sink hash;
    std::vector<char> buffer(ISource::kPumpChunk);
    int64_t count = 0;
    for (;;) {
        const int64_t n = source.read(buffer.data(), ISource::kPumpChunk);
        if (n <= 0)
            break;
        // Checked after the read, so on a throw the chunk just read is neither hashed nor handed
        // to keep.
        if (isTransferBlocked())
            throw MorluxException("Application exited", -1);
        hash.write(buffer.data(), n);
        // The result is ignored: the digest and the count stay the same whether or not keep could
        // take the bytes.
        if (keep)
            keep->write(buffer.data(), n);
        count += n;
    }
    source.close();
    return {hash.md5Hex(), hash.md5Base64(), count};
}

}  // namespace

ObjectDigest digestEncrypted(const QString& path, const BlowfishCipher& cipher)
{
    EncryptDeflateSource source(std::make_unique<WinFileSource>(QDir::toNativeSeparators(path)), &cipher);
    return digestOf(source);
}

ObjectDigest digestEncrypted(int openedFd, const BlowfishCipher& cipher)
{
    return digestEncrypted(openedFd, cipher, nullptr);
}

ObjectDigest digestEncrypted(int openedFd, const BlowfishCipher& cipher, ISink* keep)
{
    EncryptDeflateSource source(std::make_unique<WinFileSource>(openedFd, nullptr), &cipher);
    return digestOf(source, keep);
}

ObjectDigest digestCompressed(const QString& path)
{
    DeflateSource source(std::make_unique<WinFileSource>(QDir::toNativeSeparators(path)));
    return digestOf(source);
}
