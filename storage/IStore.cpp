/*
 * Feeds local files to storeData as compressed, encrypted streams. A path or open descriptor is
 * read through EncryptDeflateSource, while a KeptObject already holds the stored bytes and
 * bypasses it. The cipher and keep folder are made on first use, under one mutex.
 */
#include "storage/IStore.h"

#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "foundation/Settings.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/KeptObject.h"
#include "foundation/streams/WinFileSource.h"

#include <QDir>

IStore::IStore() = default;

IStore::~IStore() = default;

bool IStore::storeFile(const QString& localPath, const QString& objectName, const QString& md5Base64,
                       int64_t storedSize, WaitTick* tick)
{
    EncryptDeflateSource source(std::make_unique<WinFileSource>(QDir::toNativeSeparators(localPath), tick), cipher());
    // The size after compression and encryption, not the file's length.
    source.setSize(storedSize);
    return storeData(&source, objectName, md5Base64);
}

bool IStore::storeOpenedFile(int openedFd, const QString& objectName, const QString& md5Base64, int64_t storedSize,
                             WaitTick* tick)
{
    EncryptDeflateSource source(std::make_unique<WinFileSource>(openedFd, tick), cipher());
    source.setSize(storedSize);
    return storeData(&source, objectName, md5Base64);
}

bool IStore::storeKept(const KeptObject& kept, const QString& objectName, const QString& md5Base64)
{
    const std::unique_ptr<ISource> source = kept.reader();
    return storeData(source.get(), objectName, md5Base64);
}

QString IStore::keepFolder()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!keepFolder_) {
        try {
            keepFolder_ = dataFolder();
        } catch (const MorluxException&) {
            // The empty result is remembered, so later calls do not retry; FileUpload then gets no
            // spill folder.
            keepFolder_ = QString();
        }
    }
    return *keepFolder_;
}

const BlowfishCipher* IStore::cipher()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // createCipher runs with mutex_ held, so it must not call cipher() or keepFolder().
    if (!cipher_)
        cipher_ = createCipher();
    return cipher_.get();
}

std::unique_ptr<BlowfishCipher> IStore::createCipher()
{
    // Changing the order or encoding changes the key, and objects already stored would no longer
    // decrypt.
    const QByteArray key = (readStoreId() + readDataPassPhrase()).toLatin1();
    return std::make_unique<BlowfishCipher>(key);
}
