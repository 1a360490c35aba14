/*
 * Checks that a store encrypts with the key built from the store id and the pass phrase, and that
 * an account key comes from the store settings alone. The cipher tests write the id into a
 * temporary machine root, build a FileStore on it and compare what two ciphers make of the same
 * block, so equal output stands for equal keys. The id must be written before the first cipher()
 * call, which makes the cipher; later calls on that store get the same object.
 */
#include "foundation/MorluxException.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "foundation/streams/BlowfishCipher.h"
#include "storage/AccountKey.h"
#include "storage/FileStore.h"
#include "storage/StoreLayout.h"
#include "tests/support/TempMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");

// The block is taken by value, so encrypting in place changes only this copy. The default is eight
// bytes, one Blowfish block.
QByteArray encrypted(const BlowfishCipher& cipher, QByteArray block = "8 bytes!")
{
    cipher.encryptBuffer(block.data(), block.size());
    return block;
}

// Makes the cipher slowly, so that a second caller arrives while it is made.
class SlowCipherStore : public FileStore {
public:
    using FileStore::FileStore;
    std::unique_ptr<BlowfishCipher> createCipher() override
    {
        // Counted before the base call, so an attempt that throws counts too.
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return FileStore::createCipher();
    }
    std::atomic<int> made{0};
};

TEST(StoreCipher, KeyIsTheStoreIdFollowedByThePassPhrase)
{
    TempMachineRoot root;
    ASSERT_TRUE(writeStoreId(kId));
    // The first store id comes with a pass phrase of this installation's own.
    const QString phrase = readDataPassPhrase();
    EXPECT_EQ(phrase.size(), 59);
    EXPECT_NE(phrase, defaultDataPassPhrase());
    // Printable ASCII without spaces survives toLatin1() unchanged, so no character of the phrase
    // is lost in the key.
    for (const QChar c : phrase)
        EXPECT_TRUE(c.unicode() > ' ' && c.unicode() <= '~') << phrase.toStdString();
    FileStore store(root.path(), storeFolderName(kId));
    // 32 characters of id, then 59 of phrase: 91 key bytes.
    const BlowfishCipher expected((kId + phrase).toLatin1());
    const BlowfishCipher builtIn((kId + defaultDataPassPhrase()).toLatin1());
    EXPECT_EQ(encrypted(*store.cipher()), encrypted(expected));
    EXPECT_NE(encrypted(*store.cipher()), encrypted(builtIn));
    // Compares pointers: the second call must return the cipher already made.
    EXPECT_EQ(store.cipher(), store.cipher());
    // Writing the id again keeps the phrase; another installation gets another.
    ASSERT_TRUE(writeStoreId(kId));
    EXPECT_EQ(readDataPassPhrase(), phrase);
    {
        // A fresh root holds no phrase yet. The same id getting a different one shows that the
        // phrase is not derived from the id.
        TempMachineRoot other;
        ASSERT_TRUE(writeStoreId(kId));
        EXPECT_NE(readDataPassPhrase(), phrase);
    }

    // The pass phrase is a setting: a store made after it changed uses it.
    writeDataPassPhrase("a phrase of this installation's own choosing, long enough");
    // Needs a new store object, because the earlier one keeps the cipher it made with the old
    // phrase.
    FileStore later(root.path(), storeFolderName(kId));
    EXPECT_NE(encrypted(*later.cipher()), encrypted(expected));
    const BlowfishCipher changed((kId + "a phrase of this installation's own choosing, long enough").toLatin1());
    EXPECT_EQ(encrypted(*later.cipher()), encrypted(changed));
}

TEST(StoreCipher, AStoreIdWrittenWithoutAPassPhraseKeepsTheBuiltInOne)
{
    // An installation made before pass phrases were written: its objects
    // were encrypted with the built-in value and must stay readable, also
    // after the store id is written again.
    TempMachineRoot root;
    // The id goes straight into the registry, since writeStoreId() on an empty root would also
    // create a phrase.
    RegistryKey key;
    ASSERT_EQ(key.create(QString::fromLatin1(settings::kStoreIdKey)), 0);
    ASSERT_EQ(key.writeText("STORE_ID", kId), 0);
    key.close();
    ASSERT_TRUE(writeStoreId(kId));
    EXPECT_EQ(readDataPassPhrase(), defaultDataPassPhrase());
    FileStore store(root.path(), storeFolderName(kId));
    EXPECT_EQ(encrypted(*store.cipher()), encrypted(BlowfishCipher((kId + defaultDataPassPhrase()).toLatin1())));
}

TEST(StoreCipher, TwoThreadsAtOnceGetOneCipherMadeOnce)
{
    TempMachineRoot root;
    ASSERT_TRUE(writeStoreId(kId));
    SlowCipherStore store(root.path(), storeFolderName(kId));
    // Each thread writes its own pointer, and both are read only after the joins.
    const BlowfishCipher* first = nullptr;
    const BlowfishCipher* second = nullptr;
    std::thread a([&] { first = store.cipher(); });
    std::thread b([&] { second = store.cipher(); });
    a.join();
    b.join();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(store.made.load(), 1);
}

// A failed creation must not be remembered: the same store object succeeds once the id exists.
TEST(StoreCipher, MissingStoreIdThrowsAndALaterCallTriesAgain)
{
    TempMachineRoot root;
    SlowCipherStore store(root.path(), storeFolderName(kId));
    try {
        store.cipher();
        FAIL() << "no exception";
    } catch (const MorluxException& e) {
        EXPECT_EQ(e.message(), "Open store id key failed");
    }
    ASSERT_TRUE(writeStoreId(kId));
    EXPECT_NE(store.cipher(), nullptr);
    // One attempt that threw plus one that succeeded.
    EXPECT_EQ(store.made.load(), 2);
}

TEST(AccountKey, TheAccountAndNothingElse)
{
    struct Case {
        const char* type;
        const char* s3User;
        const char* nasHost;
        const char* key;
    };
    // White space around the value is dropped and its letter case kept, while the type must match
    // exactly: "s3" gives an empty key.
    const Case cases[] = {
        {"S3", "AKIAEXAMPLE", "//nas/share", "AKIAEXAMPLE"},
        {"S3", "  AKIAEXAMPLE\t", "", "AKIAEXAMPLE"},
        {"NAS", "AKIAEXAMPLE", " //nas.local/Backups/Tarvik \n", "//nas.local/Backups/Tarvik"},
        {"NAS", "", "//NAS/Share", "//NAS/Share"},
        {"s3", "AKIAEXAMPLE", "//nas/share", ""},
        {"FTP", "AKIAEXAMPLE", "//nas/share", ""},
    };
    for (const Case& c : cases) {
        StoreSettings settings;
        settings.storeType = c.type;
        settings.s3User = c.s3User;
        // Filled in for every case, so a key that picked up either value would fail the
        // comparison.
        settings.s3Secret = "secret changes nothing";
        settings.nasUser = "user changes nothing";
        settings.nasHost = c.nasHost;
        EXPECT_EQ(accountKey(settings), c.key) << c.type << " " << c.s3User << " " << c.nasHost;
    }
}

TEST(AccountKey, CurrentKeyFollowsTheStoredSettings)
{
    TempMachineRoot root;
    EXPECT_TRUE(currentAccountKey().isEmpty());
    StoreSettings settings;
    settings.storeType = "NAS";
    settings.nasUser = "backup";
    settings.nasPassword = "pw";
    settings.nasHost = "//nas/share ";
    writeStoreSettings(settings);
    EXPECT_EQ(currentAccountKey(), "//nas/share");
}

}  // namespace
