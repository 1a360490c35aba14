#pragma once

// What the tests of one-pass uploads share: a user's file opened as the
// backup opens it, the stored form made independently, and the descriptors
// that still lead into a folder (an unnamed file shows there as
// "<folder>/#<inode> (deleted)").

#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/FileSource.h"
#include "foundation/streams/TextStreams.h"
#include "platform/UniqueFd.h"
#include "storage/FileUpload.h"
#include "storage/IStore.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace uploadtest {

struct OpenedFile {
    platform::UniqueFd fd;
    struct stat status {};
};

inline OpenedFile openFile(const QString& path)
{
    OpenedFile file;
    file.fd.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (file.fd.valid())
        ::fstat(file.fd.get(), &file.status);
    return file;
}

// Sets the file's access and modification times (its change time becomes now).
inline void setFileTimes(const QString& path, time_t seconds)
{
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

// Makes the file one at rest: its modification time long past, and its
// change time (which only the clock moves) a few clock ticks behind, so that
// any later write gives new times.
inline void putToRest(const QString& path)
{
    setFileTimes(path, 1000000000);
    struct stat st {};
    timespec now{};
    for (int wait = 0; wait < 100; ++wait) {
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 ||
            (now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL + (now.tv_nsec - st.st_ctim.tv_nsec) > 50000000)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Incompressible bytes: their stored form is as large as they are.
inline QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// The file's stored-object bytes, made here with the cipher.
inline QByteArray storedFormOf(const QString& path, const BlowfishCipher* cipher)
{
    EncryptDeflateSource source(std::make_unique<FileSource>(path), cipher);
    TextSink bytes;
    source.pumpTo(bytes);
    return bytes.bytes();
}

// Descriptors of this process open on something in the folder.
inline int descriptorsInto(const QString& folder)
{
    const QString prefix = QFileInfo(folder).canonicalFilePath() + '/';
    int count = 0;
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget().startsWith(prefix))
            ++count;
    }
    return count;
}

// Stores the file (its bytes random, so large when stored) through an upload
// that keeps the stored bytes in memory, then through one that keeps them in
// a file; each time the file is compressed once and the object, as
// objectBytes reads it from the store, is the file's stored form.
inline void expectStoredFromKeptBytes(IStore& store, const QString& file,
                                      const std::function<std::optional<QByteArray>(const QString&)>& objectBytes)
{
    QDir().mkpath(store.keepFolder());
    for (const int64_t limit : {int64_t(1) << 20, int64_t(16384)}) {
        writeFileBytes(file, randomBytes(200000));
        putToRest(file);
        const int64_t streams = EncryptDeflateSource::streamsBegun();
        const OpenedFile opened = openFile(file);
        FileUpload upload(store, opened.fd.get(), limit);
        const ObjectDigest digest = upload.digest();
        EXPECT_EQ(upload.kept().inMemory(), limit > digest.storedSize);
        ASSERT_TRUE(upload.store(digest.md5Hex, digest.md5Base64, digest.storedSize, nullptr));
        EXPECT_EQ(EncryptDeflateSource::streamsBegun() - streams, 1);
        EXPECT_EQ(objectBytes(digest.md5Hex), storedFormOf(file, store.cipher()));
    }
}

}  // namespace uploadtest
