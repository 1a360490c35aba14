// A user's file stored with one compression pass: the digest's bytes are kept
// (in memory, or beside the store when large) and become the object, unless
// the file changed since it was opened.

#include "foundation/PathHelpers.h"
#include "foundation/Settings.h"
#include "foundation/WaitTick.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/DeflateSource.h"
#include "platform/FileStatus.h"
#include "storage/FileStore.h"
#include "storage/FileUpload.h"
#include "storage/StoreLayout.h"
#include "tests/storage/FileUploadSupport.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QUuid>
#include <gtest/gtest.h>

#include <ctime>

using namespace uploadtest;

namespace {

const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");

class ByteTick : public WaitTick {
public:
    void tick(int64_t bytes) override { heard += bytes; }
    int64_t heard = 0;
};

// Files below the folder whose names are temporary names.
QStringList temporariesBelow(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (isTemporaryName(QFileInfo(path).fileName()))
            found << path;
    }
    return found;
}

class FileUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engineState().stop = false;
        engineState().pause = false;
        ASSERT_TRUE(writeStoreId(kId));
        newStore();
        source = machine.path("/home/user/file.bin");
        QDir().mkpath(QFileInfo(source).absolutePath());
    }

    // A store of its own in a new folder.
    void newStore()
    {
        root = machine.path("/srv/store" + QString::number(++stores));
        QDir().mkpath(root);
        store = std::make_unique<FileStore>(root, storeFolderName(kId));
        ASSERT_TRUE(store->init());
    }

    QString objectFile(const QString& name) const { return objectFolder(store->dataDir(), name) + '/' + name; }

    // Nothing of the upload is left: no temporary object file in the store,
    // no unnamed file still open beside it.
    void expectNothingLeft()
    {
        EXPECT_EQ(temporariesBelow(root), QStringList());
        EXPECT_EQ(descriptorsInto(store->keepFolder()), 0);
    }

    TempMachineRoot machine;
    int stores = 0;
    QString root;
    QString source;
    std::unique_ptr<FileStore> store;
};

}  // namespace

// Small objects are kept in memory, large ones in an unnamed file beside the
// store; either way the file is compressed once, the object holds the stored
// form, and nothing is left once the upload goes, stored or refused.
TEST_F(FileUploadTest, TheKeptBytesBecomeTheObjectWithOnePass)
{
    struct Case {
        const char* what;
        int size;
        bool refused;
        bool inMemory;
    };
    const Case cases[] = {
        {"small, in memory", 20000, false, true},
        {"large, beside the store", 200000, false, false},
        {"small, store refuses", 20000, true, true},
        {"large, store refuses", 200000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(source, randomBytes(c.size));
        putToRest(source);
        const QByteArray expected = storedFormOf(source, store->cipher());
        const QString name = QString::fromLatin1(QCryptographicHash::hash(expected, QCryptographicHash::Md5).toHex());
        newStore();
        if (c.refused) {
            // A file where the object's first folder would go: the store
            // cannot make the object's folder.
            QDir().mkpath(store->dataDir());
            writeFileBytes(store->dataDir() + '/' + name.at(0), "in the way");
        }
        const int64_t streams = EncryptDeflateSource::streamsBegun();
        ByteTick tick;
        {
            const OpenedFile file = openFile(source);
            FileUpload upload(*store, file.fd.get(), 64 * 1024);
            const ObjectDigest digest = upload.digest();
            ASSERT_EQ(digest.md5Hex, name);
            EXPECT_EQ(digest.storedSize, expected.size());
            EXPECT_EQ(upload.kept().inMemory(), c.inMemory);
            EXPECT_EQ(descriptorsInto(store->keepFolder()), c.inMemory ? 0 : 1);
            EXPECT_EQ(upload.store(digest.md5Hex, digest.md5Base64, digest.storedSize, &tick), !c.refused);
        }
        EXPECT_EQ(EncryptDeflateSource::streamsBegun() - streams, 1) << "compressed once";
        if (c.refused) {
            EXPECT_FALSE(QFileInfo::exists(objectFile(name)));
            EXPECT_EQ(tick.heard, 0);
        } else {
            EXPECT_EQ(readFileBytes(objectFile(name)), expected);
            EXPECT_EQ(tick.heard, c.size);
        }
        expectNothingLeft();
    }
}

// A file that changes between the digest and the upload, or whose times do
// not tell yet whether it changes (written in the last clock ticks), is read
// again, as a store of an opened file does: new bytes never pass under the
// name the digest gave, and a file whose bytes stayed is stored all the same.
TEST_F(FileUploadTest, AFileChangedAfterItsDigestIsReadAgainAndNeverStoredUnderTheOldName)
{
    struct Case {
        const char* what;
        bool atRest;
        std::function<void()> change;
        bool stored;
    };
    const QByteArray original = randomBytes(150000);
    const Case cases[] = {
        {"grown", true, [&] { writeFileBytes(source, original + "more"); }, false},
        {"rewritten, same size", true, [&] { writeFileBytes(source, randomBytes(original.size())); }, false},
        {"times only", true, [&] { setFileTimes(source, std::time(nullptr)); }, true},
        {"written just now", false, [] {}, true},
    };
    for (const int64_t memoryLimit : {int64_t(1) << 20, int64_t(16384)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (memoryLimit > original.size() ? ", in memory" : ", beside the store"));
            writeFileBytes(source, original);
            if (c.atRest)
                putToRest(source);
            const int64_t streams = EncryptDeflateSource::streamsBegun();
            QString name;
            {
                const OpenedFile file = openFile(source);
                FileUpload upload(*store, file.fd.get(), memoryLimit);
                const ObjectDigest digest = upload.digest();
                name = digest.md5Hex;
                c.change();
                EXPECT_EQ(upload.store(digest.md5Hex, digest.md5Base64, digest.storedSize, nullptr), c.stored);
            }
            EXPECT_EQ(EncryptDeflateSource::streamsBegun() - streams, 2) << "read again";
            EXPECT_EQ(QFileInfo::exists(objectFile(name)), c.stored);
            if (c.stored) {
                writeFileBytes(source, original);
                EXPECT_EQ(readFileBytes(objectFile(name)), storedFormOf(source, store->cipher()));
                EXPECT_TRUE(store->deleteFile(name));
            }
            expectNothingLeft();
        }
    }
}

// Keeping is an optimisation only: with nowhere to put a large object, or
// too little room to hold it twice over, the file is read again and stored
// all the same.
TEST_F(FileUploadTest, WithNowhereToKeepALargeObjectTheFileIsReadAgain)
{
    const auto storeOnce = [&](int size) {
        writeFileBytes(source, randomBytes(size));
        const QByteArray expected = storedFormOf(source, store->cipher());
        const int64_t streams = EncryptDeflateSource::streamsBegun();
        const OpenedFile file = openFile(source);
        FileUpload upload(*store, file.fd.get(), 64 * 1024);
        const ObjectDigest digest = upload.digest();
        EXPECT_FALSE(upload.kept().holdsAll());
        ASSERT_TRUE(upload.store(digest.md5Hex, digest.md5Base64, digest.storedSize, nullptr));
        EXPECT_EQ(EncryptDeflateSource::streamsBegun() - streams, 2);
        EXPECT_EQ(readFileBytes(objectFile(digest.md5Hex)), expected);
        EXPECT_EQ(temporariesBelow(root), QStringList());
    };
    {
        SCOPED_TRACE("no keep folder");
        ASSERT_TRUE(QDir(store->keepFolder()).removeRecursively());
        storeOnce(200000);
    }
    LoopVolume small(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 32);
    SKIP_UNLESS_VOLUME(small);
    SCOPED_TRACE("too little room");
    root = small.mountPoint() + "/store";
    QDir().mkpath(root);
    store = std::make_unique<FileStore>(root, storeFolderName(kId));
    ASSERT_TRUE(store->init());
    const std::optional<int64_t> room = platform::availableBytes(nativePath(store->keepFolder()));
    ASSERT_TRUE(room.has_value());
    storeOnce(int(*room / 2 + 1024));
}
