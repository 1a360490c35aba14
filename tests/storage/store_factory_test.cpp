// The store factory: one store object per store name, shared and never
// re-initialised or torn down under its holders; replaced only by a new one
// when the settings behind the name change.

#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "storage/FileStore.h"
#include "storage/S3Store.h"
#include "storage/StoreFactory.h"
#include "storage/StoreLayout.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/S3rverProcess.h"
#include "tests/support/TempMachineRoot.h"
// The log stays in one machine root for the whole run.
#include "tests/streams/StreamTestLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QUuid>
#include <gtest/gtest.h>

#include <future>
#include <set>

namespace {

void writeS3Settings(const QString& host)
{
    StoreSettings settings;
    settings.storeType = "S3";
    settings.s3User = S3rverProcess::kAccessKeyId;
    settings.s3Secret = S3rverProcess::kSecretKey;
    settings.s3Host = host;
    writeStoreSettings(settings);
}

// As the setup saves a store in a local folder: the settings, and the
// store's own folders, which the factory's stores never make.
void writeNasSettings(const QString& root)
{
    QDir().mkpath(dataRoot(root));
    StoreSettings settings;
    settings.storeType = "NAS";
    settings.nasHost = root;
    writeStoreSettings(settings);
    // A folder on the local disk on purpose; shares are the NAS tests'.
    writeNasLocalFolder(true);
}

bool storeWorks(IStore& store)
{
    const QByteArray bytes = QUuid::createUuid().toByteArray();
    TextSource source(bytes);
    if (!store.storeData(&source, md5Hex(bytes), md5Base64(bytes)))
        return false;
    HashSinkSink sink(std::make_unique<TextSink>());
    return store.restoreVerified(md5Hex(bytes), &sink);
}

class StoreFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(writeStoreId(storeId)); }

    TempMachineRoot root;
    QString storeId = newStoreId();
    StoreFactory& factory = StoreFactory::instance();
};

TEST_F(StoreFactoryTest, S3StoreIsMadeOnceSharedAndReplacedOnlyByANewOne)
{
    S3rverProcess server;
    if (!server.available())
        GTEST_SKIP() << server.whyNot().toStdString();
    writeS3Settings(server.hostSetting());

    // Callers at once all get the one ready store.
    std::vector<std::future<std::shared_ptr<IStore>>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [this] { return factory.getStore(); }));
    std::set<IStore*> seen;
    for (auto& caller : callers)
        seen.insert(caller.get().get());
    ASSERT_EQ(seen.size(), 1u);
    std::shared_ptr<IStore> first = factory.getStore();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), *seen.begin());
    auto* s3 = dynamic_cast<S3Store*>(first.get());
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->bucket(), (storeId + ".tarvik").toLatin1());
    EXPECT_EQ(s3->endpoint().port, server.port());
    EXPECT_TRUE(storeWorks(*first));

    // Other settings for the same name: a new store; the old one stays whole
    // for whoever holds it.
    writeS3Settings(server.hostSetting() + "/");
    std::shared_ptr<IStore> second = factory.getStore();
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_TRUE(storeWorks(*first));
    EXPECT_TRUE(storeWorks(*second));
    EXPECT_EQ(factory.getStore(), second);
    // Even when its last shared holder lets go, a store that was handed out
    // stays alive for callers holding a plain pointer.
    const std::weak_ptr<IStore> replaced = first;
    first.reset();
    EXPECT_FALSE(replaced.expired());

    // Once ready, later calls send nothing at all.
    server.stop();
    EXPECT_EQ(factory.getStore(), second);
}

// https: the endpoint is verified with the certificates of S3_CA_FILE, and
// without them (the system's, which do not know this one) it is refused.
TEST_F(StoreFactoryTest, HttpsEndpointIsVerifiedWithTheCaFileSetting)
{
    QTemporaryDir tls;
    const QString key = tls.path() + "/key.pem";
    const QString cert = tls.path() + "/cert.pem";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                              "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        GTEST_SKIP() << "openssl could not make a certificate";
    S3rverProcess server(key, cert);
    if (!server.available())
        GTEST_SKIP() << server.whyNot().toStdString();
    writeS3Settings(server.hostSetting());
    EXPECT_FALSE(factory.getStore()) << "an unknown certificate was accepted";

    RegistryKey settingsKey;
    ASSERT_EQ(settingsKey.openOrCreate(QString::fromLatin1(settings::kSettingsKey)), 0);
    settingsKey.writeText("S3_CA_FILE", cert);
    settingsKey.close();
    std::shared_ptr<IStore> store = factory.getStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(storeWorks(*store));
}

TEST_F(StoreFactoryTest, UnusableS3SettingsGiveNoStore)
{
    // Nothing listens on a port the listener gave up.
    int deadPort = 0;
    {
        LoopbackListener gone;
        deadPort = gone.port();
    }
    writeS3Settings(QString("http://127.0.0.1:%1").arg(deadPort));
    EXPECT_FALSE(factory.getStore());
    EXPECT_FALSE(factory.getStore()) << "tried again, still nothing";

    // A server that fails every request.
    LoopbackListener failing(LoopbackListener::Mode::Answer, "HTTP/1.1 500 Error\r\nContent-Length: 0\r\n\r\n");
    writeS3Settings(QString::fromLatin1(failing.hostSetting()));
    EXPECT_FALSE(factory.getStore());
    EXPECT_EQ(failing.requests().size(), static_cast<size_t>(StoreFactory::kS3InitTries));

    writeS3Settings("my host.example");
    EXPECT_FALSE(factory.getStore());
}

TEST_F(StoreFactoryTest, NasStoreIsTheFolderStoreOfItsRootMadeOnce)
{
    QTemporaryDir shares;
    writeNasSettings(shares.path() + "/one");
    std::shared_ptr<IStore> first = factory.getStore();
    ASSERT_TRUE(first);
    EXPECT_TRUE(dynamic_cast<FileStore*>(first.get()));
    EXPECT_EQ(first->rootPath(), shares.path() + "/one");
    EXPECT_EQ(factory.getStore(), first);
    EXPECT_TRUE(storeWorks(*first));

    writeNasSettings(shares.path() + "/two");
    std::shared_ptr<IStore> second = factory.getStore();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->rootPath(), shares.path() + "/two");
    EXPECT_TRUE(storeWorks(*first));
}

// A share location or a relative path is never taken as a local folder: it
// would become a folder below the working directory, and passes would look
// ordinary while nothing reached the share.
TEST_F(StoreFactoryTest, AShareOrARelativePathIsNeverALocalFolder)
{
    QTemporaryDir workingDir;
    struct WorkingDirectory {
        QString previous = QDir::currentPath();
        ~WorkingDirectory() { QDir::setCurrent(previous); }
    } restored;
    ASSERT_TRUE(QDir::setCurrent(workingDir.path()));
    struct Case {
        const char* host;
        const char* logged;
    };
    const Case cases[] = {
        {"smb://127.0.0.1:1/share/folder", "NAS_HOST is a share location, which is never a local folder"},
        {"\\\\127.0.0.1\\share\\folder", "NAS_HOST is a share location, which is never a local folder"},
        {"relative/store", "NAS_HOST is a relative path"},
    };
    const QString log = ServiceLog::instance().openPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        RegistryKey key;
        ASSERT_EQ(key.openOrCreate(QString::fromLatin1(settings::kSettingsKey)), 0);
        key.writeText("StoreType", "NAS");
        key.writeText("NAS_USER", "");
        key.writeText("NAS_PASS", "");
        key.writeText("NAS_HOST", c.host);
        key.close();
        writeNasLocalFolder(true);
        const qsizetype before = readFileBytes(log).size();
        EXPECT_FALSE(factory.getStore());
        EXPECT_TRUE(readFileBytes(log).mid(before).contains(c.logged)) << readFileBytes(log).mid(before).constData();
        EXPECT_EQ(QDir(workingDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList())
            << "a store was made below the working directory";
    }
    // Without the flag, a relative path is no mounted share either.
    writeNasLocalFolder(false);
    EXPECT_FALSE(factory.getStore());
    EXPECT_TRUE(QDir(workingDir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// Saving a share as the NAS store clears the flag a local folder setup left.
TEST_F(StoreFactoryTest, SavingAShareClearsTheLocalFolderFlag)
{
    writeNasSettings(root.path("/store"));
    ASSERT_TRUE(readNasLocalFolder());
    StoreSettings share;
    share.storeType = "NAS";
    share.nasHost = "smb://127.0.0.1:1/share/folder";
    share.nasUser = "backup";
    ASSERT_TRUE(writeStoreSettings(share));
    EXPECT_FALSE(readNasLocalFolder());
}

TEST_F(StoreFactoryTest, NoStoreIdOrSettingsGiveNoStore)
{
    EXPECT_FALSE(factory.getStore()) << "no settings";
    writeNasSettings(root.path("/store"));
    RegistryKey key;
    ASSERT_EQ(key.openOrCreate(QString::fromLatin1(settings::kStoreIdKey)), 0);
    key.writeText("STORE_ID", "not-an-id");
    key.close();
    EXPECT_FALSE(factory.getStore());
}

}  // namespace
