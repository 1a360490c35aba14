// The NAS store on an SMB share, against a real smbd on loopback started by
// the tests' own script.

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "platform/SystemError.h"
#include "storage/NASStore.h"
#include "storage/StoreFactory.h"
#include "storage/StoreLayout.h"
#include "storage/StoreListener.h"
#include "tests/storage/FileUploadSupport.h"
#include "tests/support/SmbServer.h"
#include "tests/support/TempMachineRoot.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Drives a NAS store against a running SMB server and judges it from two sides: by what its calls
// return or log, and by what lies on the server's own disk, read without going through the store.
// One server and one machine root serve the whole suite, while SetUp gives each test a folder of
// its own on the share. Tests that stop the server therefore start it again before they end. The
// log is shared too and keeps growing, so most log checks note its length first and look only at
// what was added after that.
const QString kId = QStringLiteral("00112233445566778899aabbccddeeff");
const QString kAccount = QStringLiteral("nas-account-key");

QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()); }
// The same digest as hexOf in its other spelling; storeData is given both, and they must come from
// the same bytes.
QString base64Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toBase64());
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Fills whole 32-bit words, so size has to be a multiple of 4: 300000 bytes take 75000 words,
    // while a size of 10 would fill 8 bytes and leave the last 2 uninitialised.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray logText() { return readFileBytes(logFolder() + "/" + ServiceLog::instance().fileName()); }

// Remembers every name the walk shows and calls the chosen ones orphans.
class RecordingListener : public OrphanListener {
public:
    explicit RecordingListener(std::set<QString> orphans) : orphans_(std::move(orphans)) {}
    bool isOrphan(const QByteArray& name) override
    {
        // Noted before the answer is given, so names that are no orphans are recorded as well. A
        // set keeps one entry per name: a name shown twice looks the same as a name shown once.
        seen.insert(QString::fromLatin1(name));
        return orphans_.count(QString::fromLatin1(name)) > 0;
    }
    std::set<QString> seen;

private:
    std::set<QString> orphans_;
};

}  // namespace

class NasSmbStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The root is made before the server and deleted after it, so it exists for as long as the
        // server object does.
        machine = new TempMachineRoot;
        server = new SmbServer;
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
        delete machine;
        machine = nullptr;
    }
    void SetUp() override
    {
        SKIP_UNLESS_SMB(*server);
        // These flags belong to the process, not to a test. A test that ended early with pause set
        // would otherwise block the transfers of the next one.
        engineState().stop = false;
        engineState().pause = false;
        // The fixture is built anew for each test, so the counter has to be static: the folders
        // become case1, case2 and so on, where a plain member would give case1 every time.
        folder = "case" + QString::number(++cases);
    }

    // An empty argument stands for the working default, the test's own folder or the server's real
    // password, so an empty password cannot be tried through this helper. The store comes back
    // without init having been called; that is left to the test.
    std::unique_ptr<NASStoreU> makeStore(const QString& password = {}, const QString& root = {})
    {
        return makeNASStoreU(root.isEmpty() ? server->url(folder) : root, storeFolderName(kId), server->user(),
                             password.isEmpty() ? server->password() : password);
    }
    // The file behind a store path, as the server keeps it.
    QString onShare(const QString& relative) const { return server->sharePath() + '/' + folder + '/' + relative; }
    QString objectOnShare(const QString& name) const
    {
        // Spells the layout out by hand instead of asking the store, so a change of the layout
        // makes the tests fail. The three folders are the first, the ninth and the last character
        // of the name: 0123456789abcdef0123456789abcdef lies in 0/8/f/. The name needs at least
        // nine characters.
        return onShare(".tarvik.data/." + kId + ".tarvik/" + name.at(0) + '/' + name.at(8) + '/' + name.back() + '/' +
                       name);
    }
    // Whether the share's files answer now, without the store's retries and
    // reconnects.
    bool answersDirectly(NASStore& nas) const
    {
        try {
            // An empty status and an exception both count as no answer, so callers get a plain yes
            // or no.
            return nas.files().status(server->url(folder)).has_value();
        } catch (const MorluxException&) {
            return false;
        }
    }
    static QString store(IStore& store, const QByteArray& bytes)
    {
        TextSource source(bytes);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        // The name is therefore returned even when storing failed, and the caller's later checks
        // run all the same.
        EXPECT_TRUE(store.storeData(&source, hexOf(bytes), base64Of(bytes)));
        return hexOf(bytes);
    }

    static TempMachineRoot* machine;
    static SmbServer* server;
    static int cases;
    QString folder;
};

TempMachineRoot* NasSmbStoreTest::machine = nullptr;
SmbServer* NasSmbStoreTest::server = nullptr;
int NasSmbStoreTest::cases = 0;

TEST_F(NasSmbStoreTest, ObjectsAreStoredRestoredWalkedAndDeletedOnTheShare)
{
    const auto nas = makeStore();
    ASSERT_TRUE(nas->init());
    EXPECT_TRUE(nas->isReady());
    EXPECT_TRUE(QFileInfo(onShare(".tarvik.data")).isDir());
    // Nothing of this name may remain in the store's folder once init has returned.
    EXPECT_FALSE(QFileInfo::exists(onShare(".tarvik.data/." + kId + ".tarvik/tarvik.testdir")));

    const QByteArray big = randomBytes(300000);
    const QByteArray small = "a small object";
    const QByteArray orphan = "an object nobody refers to";
    const QString bigName = store(*nas, big);
    const QString smallName = store(*nas, small);
    const QString orphanName = store(*nas, orphan);
    EXPECT_EQ(readFileBytes(objectOnShare(bigName)), big);
    // The file is looked at on the server's disk, where its owner is the user the server wrote it
    // as, not the user running the test.
    EXPECT_EQ(QFileInfo(objectOnShare(smallName)).ownerId(), server->uid()) << "written as the share's user";
    // The same content again is kept, not rewritten.
    const QDateTime before = QFileInfo(objectOnShare(bigName)).lastModified();
    EXPECT_EQ(store(*nas, big), bigName);
    EXPECT_EQ(QFileInfo(objectOnShare(bigName)).lastModified(), before);

    // A source whose bytes are not what was announced leaves nothing.
    TextSource wrong("other bytes");
    EXPECT_FALSE(nas->storeData(&wrong, hexOf("announced"), base64Of("announced")));
    EXPECT_FALSE(QFileInfo::exists(objectOnShare(hexOf("announced"))));

    HashSinkSink restored(std::make_unique<TextSink>());
    EXPECT_TRUE(nas->restoreVerified(bigName, &restored));
    QTemporaryDir local;
    ASSERT_TRUE(nas->restoreFile(smallName, local.path() + "/small"));
    EXPECT_EQ(readFileBytes(local.path() + "/small"), small);
    // A damaged object fails the check.
    writeFileBytes(objectOnShare(smallName), "damaged");
    HashSinkSink damaged(std::make_unique<TextSink>());
    EXPECT_FALSE(nas->restoreVerified(smallName, &damaged));

    // The walk lists every object, deletes the orphans and the stale
    // temporary files of a writer that died, and shows no temporary name.
    const QString stale = objectOnShare(bigName) + ".0000000000000001.tarvik-tmp";
    const QString fresh = objectOnShare(bigName) + ".0000000000000002.tarvik-tmp";
    writeFileBytes(stale, "half");
    writeFileBytes(fresh, "half");
    // Two hours back, 7200 seconds, set as both access and modification time. Only the stale file
    // gets it; the fresh one keeps the time at which it was just written.
    const qint64 old = QDateTime::currentSecsSinceEpoch() - 2 * 3600;
    utimbuf times{old, old};
    ::utime(stale.toLocal8Bit().constData(), &times);
    RecordingListener listener({orphanName});
    EXPECT_TRUE(nas->deleteOrphans(&listener));
    // The small object was overwritten with damaged bytes above and is still listed: the walk goes
    // by names, not by contents. An exact comparison also proves that neither temporary name was
    // shown.
    EXPECT_EQ(listener.seen, (std::set<QString>{bigName, smallName, orphanName}));
    EXPECT_FALSE(QFileInfo::exists(objectOnShare(orphanName)));
    EXPECT_TRUE(QFileInfo::exists(objectOnShare(bigName)));
    EXPECT_FALSE(QFileInfo::exists(stale));
    // The fresh file has to survive, since a young temporary file may belong to a writer that is
    // still at work.
    EXPECT_TRUE(QFileInfo::exists(fresh));

    EXPECT_TRUE(nas->deleteFile(bigName));
    EXPECT_FALSE(QFileInfo::exists(objectOnShare(bigName)));
    EXPECT_TRUE(nas->deleteFile(bigName)) << "a missing object counts as deleted";
}

// Names in a share location are typed as they are: a space is a space, and
// a percent sign is a character of the name, never an escape.
TEST_F(NasSmbStoreTest, NamesInTheLocationAreTakenAsTyped)
{
    // The second name is the telling one: if it were decoded anywhere on the way, the store would
    // land in a folder "a b", which the check after the loop rules out.
    for (const QString name : {"Backup Folder", "a%20b"}) {
        SCOPED_TRACE(name.toStdString());
        const auto nas = makeStore({}, server->url(folder + '/' + name));
        ASSERT_TRUE(nas->init());
        // The folder's name doubles as the object's content, so the two rounds store different
        // objects.
        const QString stored = store(*nas, name.toUtf8());
        EXPECT_EQ(readFileBytes(onShare(name + "/.tarvik.data/." + kId + ".tarvik/" + stored.at(0) + '/' +
                                        stored.at(8) + '/' + stored.back() + '/' + stored)),
                  name.toUtf8());
    }
    EXPECT_FALSE(QFileInfo::exists(onShare("a b")));
}

TEST_F(NasSmbStoreTest, StoreInformationCopiesLiveOnTheShare)
{
    const auto nas = makeStore();
    ASSERT_TRUE(nas->init());
    // The answer follows the account's folder, not the copies in it: 2 while nothing has been
    // saved, 1 after a save, and still 1 at the end, when the copies are deleted but the folder
    // stays.
    EXPECT_EQ(nas->storeInfoExists(kAccount), 2);
    // Having no copy is a normal state and gives an empty record. Copies that exist but cannot be
    // read throw instead, as checked further down, so damage is never mistaken for a new store.
    EXPECT_TRUE(nas->readStoreInfo(kAccount).storeId.isEmpty()) << "no copy yet: an empty record";

    StoreInfo record;
    record.storeId = kId;
    record.catalogToken = hexOf("catalog");
    record.optionsToken = hexOf("options");
    record.hostName = "pc";
    record.catalogSize = 4242;
    ASSERT_TRUE(nas->saveStoreInfo(kAccount, record));
    EXPECT_EQ(nas->storeInfoExists(kAccount), 1);
    const QString infoFolder = onShare(".tarvik.data/." + storeInfoLocation(kAccount));
    for (int copy = 0; copy < 3; ++copy)
        EXPECT_EQ(readFileBytes(infoFolder + "/Tarvik.sinfo." + QString::number(copy)), record.toBytes()) << copy;
    EXPECT_EQ(nas->readStoreInfo(kAccount).catalogSize, 4242);

    // A damaged first copy: the next valid one is read.
    writeFileBytes(infoFolder + "/Tarvik.sinfo.0", "damaged");
    // Copy 0 is damaged at this point, so the token can only come from copy 1 or 2, which still
    // hold the saved record.
    EXPECT_EQ(nas->readStoreInfo(kAccount).catalogToken, record.catalogToken);
    // All damaged: the store gives up after its attempts.
    writeFileBytes(infoFolder + "/Tarvik.sinfo.1", "damaged");
    writeFileBytes(infoFolder + "/Tarvik.sinfo.2", "damaged");
    EXPECT_THROW(nas->readStoreInfo(kAccount), MorluxException);

    // All three copies are damaged by now, so deleting must not depend on reading a valid one
    // first.
    EXPECT_TRUE(nas->deleteStoreInfo(kAccount));
    EXPECT_FALSE(QFileInfo::exists(infoFolder + "/Tarvik.sinfo.1"));
    EXPECT_EQ(nas->storeInfoExists(kAccount), 1) << "the folder stays";
}

TEST_F(NasSmbStoreTest, AWrongPasswordFailsClearlyAndNoPasswordIsShownAnywhere)
{
    // Random, so that finding this text in the log or in a process can only mean that the password
    // leaked, not that some other text happens to match.
    const QString wrong = "wrong-" + QString::number(QRandomGenerator::global()->generate64(), 16);
    const auto nas = makeStore(wrong);
    EXPECT_FALSE(nas->init());
    EXPECT_FALSE(nas->isReady());
    const QByteArray log = logText();
    EXPECT_TRUE(log.contains("NAS logon refused: wrong user name or password")) << log.toStdString();
    EXPECT_TRUE(log.contains("Failed to connect to NAS server, code=1326"));
    EXPECT_FALSE(QFileInfo::exists(onShare(".tarvik.data")));

    // A successful logon and a store come before the search, so the real password has been in use
    // as well by the time it is looked for.
    const auto good = makeStore();
    ASSERT_TRUE(good->init());
    store(*good, "some bytes");
    // Neither password is in the log, in this process's environment or on the
    // command line or in the environment of any process on the machine.
    const QByteArray secrets[] = {wrong.toUtf8(), server->password().toUtf8()};
    for (const QByteArray& secret : secrets) {
        EXPECT_FALSE(logText().contains(secret));
        QDirIterator processes("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        // Lists the folders directly under /proc, including those that are no process. Those lack
        // the two files, and a process may end during the loop, so a file that does not open is
        // passed over.
        while (processes.hasNext()) {
            const QString process = processes.next();
            for (const char* file : {"/cmdline", "/environ"}) {
                QFile text(process + file);
                if (text.open(QIODevice::ReadOnly)) {
                    EXPECT_FALSE(text.readAll().contains(secret)) << process.toStdString() << file;
                }
            }
        }
    }
}

TEST_F(NasSmbStoreTest, TextsThatDoNotFitAreRefusedNotCut)
{
    struct Case {
        QString user;
        QString password;
        QString root;
        const char* refusal;
    };
    const QString url = server->url(folder);
    // Each row spoils one of the three texts and leaves the other two valid, so the refusal must
    // name the spoiled one. The faults are characters outside ASCII, a line break, and too great a
    // length; the 250 characters of the last row come on top of the url.
    const Case cases[] = {
        {QString::fromUtf8("J\u00fcrgen"), server->password(), url, "NAS user name refused"},
        {QString(256, 'u'), server->password(), url, "NAS user name refused"},
        {server->user(), QString(256, 'p'), url, "NAS password refused"},
        {server->user(), QString::fromUtf8("p\u00e4ss"), url, "NAS password refused"},
        {server->user(), "line\nbreak", url, "NAS password refused"},
        {server->user(), server->password(), url + QString::fromUtf8("/\u00e9t\u00e9"), "NAS path refused"},
        {server->user(), server->password(), url + '/' + QString(250, 'd'), "NAS path refused"},
    };
    for (const Case& c : cases) {
        const qsizetype logged = logText().size();
        const auto nas = makeNASStoreU(c.root, storeFolderName(kId), c.user, c.password);
        EXPECT_FALSE(nas->init()) << c.refusal;
        const QByteArray fresh = logText().mid(logged);
        EXPECT_TRUE(fresh.contains(c.refusal)) << fresh.toStdString();
        // Code 87 marks a text refused before any logon, while a password the server itself turns
        // down is logged with code 1326. The last check of this test relies on that difference.
        EXPECT_TRUE(fresh.contains("code=87")) << fresh.toStdString();
    }
    // A password written into the location is refused and never logged, not
    // even with the store settings.
    const QString secret = "sekrit" + QString::number(QRandomGenerator::global()->generate(), 16);
    const QString withPassword = QStringLiteral("smb://%1:%2@127.0.0.1:%3/store").arg(server->user(), secret).arg(server->port());
    const qsizetype before = logText().size();
    EXPECT_FALSE(makeNASStoreU(withPassword, storeFolderName(kId), server->user(), server->password())->init());
    StoreSettings settings;
    settings.storeType = QStringLiteral("NAS");
    settings.nasHost = withPassword;
    // The settings are only logged here, not saved. The log text read next covers both this call
    // and the init above, so the secret must be missing from the output of both.
    logStoreSettings(settings);
    const QByteArray fresh = logText().mid(before);
    EXPECT_TRUE(fresh.contains("must not carry a user name or password")) << fresh.toStdString();
    EXPECT_TRUE(fresh.contains("smb://***@127.0.0.1")) << fresh.toStdString();
    EXPECT_FALSE(fresh.contains(secret.toUtf8())) << fresh.toStdString();

    // 255 characters fit: such a password reaches the server, which refuses it.
    const auto nas = makeStore(QString(255, 'p'));
    const qsizetype logged = logText().size();
    EXPECT_FALSE(nas->init());
    // Code 1326 and not 87 shows that the password passed the length check and was turned down by
    // the server. With 256 characters refused above, this fixes the limit at exactly 255.
    EXPECT_TRUE(logText().mid(logged).contains("code=1326"));
}

TEST_F(NasSmbStoreTest, AServerRestartedMidRunIsReconnected)
{
    const auto nas = makeStore();
    ASSERT_TRUE(nas->init());
    store(*nas, "before the restart");
    // The store object stays alive across the restart and the test does not call init again, so
    // the store that follows can succeed only if storeData reconnects by itself.
    ASSERT_TRUE(server->stop());
    ASSERT_TRUE(server->start());
    // The sessions of the old connection are dead; a reconnect makes new ones.
    const qsizetype logged = logText().size();
    const QByteArray after = randomBytes(100000);
    TextSource source(after);
    EXPECT_TRUE(nas->storeData(&source, hexOf(after), base64Of(after))) << logText().mid(logged).toStdString();
    EXPECT_EQ(readFileBytes(objectOnShare(hexOf(after))), after);
    HashSinkSink restored(std::make_unique<TextSink>());
    // Reads an object written over the old connection, which shows that the restart lost nothing
    // and that the new connection serves reads as well as writes.
    EXPECT_TRUE(nas->restoreVerified(hexOf("before the restart"), &restored));
}

TEST_F(NasSmbStoreTest, AServerGoneForGoodFailsWithinTheAttemptsAndStoresNothing)
{
    const auto nas = makeStore();
    ASSERT_TRUE(nas->init());
    ASSERT_TRUE(server->stop());
    const QByteArray bytes = "never stored";
    TextSource source(bytes);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(nas->storeData(&source, hexOf(bytes), base64Of(bytes)));
    // Milliseconds, measured around storeData alone: the retries have to end in a failure within
    // 20 seconds instead of going on for as long as the server is away.
    EXPECT_LT(timer.elapsed(), 20000);
    // An unreachable share must throw. An empty record would look just like a share on which no
    // copy has been saved yet.
    EXPECT_THROW(nas->readStoreInfo(kAccount), MorluxException);
    HashSinkSink restored(std::make_unique<TextSink>());
    EXPECT_FALSE(nas->restoreVerified(hexOf(bytes), &restored));
    const qsizetype logged = logText().size();
    nas->init();
    // The code after the equals sign is left open; that the failed connection is logged is what
    // counts.
    EXPECT_TRUE(logText().mid(logged).contains("Failed to connect to NAS server, code=")) << "a new init cannot connect";
    // The server belongs to the whole suite, so it has to run again before the test ends.
    ASSERT_TRUE(server->start());
    EXPECT_FALSE(QFileInfo::exists(objectOnShare(hexOf(bytes))));
}

// An outage long enough that the retries' reconnects fail too leaves the
// share not connected; once the server is back, each of these reaches it
// again on its own, without a store of a new object to reconnect first.
TEST_F(NasSmbStoreTest, AfterAnOutageThatOutlastedTheRetriesEveryOperationReconnects)
{
    const auto nas = makeStore();
    ASSERT_TRUE(nas->init());
    // This stays the only object in the folder, so the walk below can be expected to show exactly
    // this one name.
    const QString kept = store(*nas, "stored before the outage");
    StoreInfo record;
    record.storeId = kId;
    ASSERT_TRUE(nas->saveStoreInfo(kAccount, record));

    // Each operation returns true only with proof that it reached the share: the walk must have
    // seen the kept object, and the check must have found the saved store information. The
    // listener calls nothing an orphan, so the walk deletes no object.
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"the orphan walk",
         [&] {
             RecordingListener listener({});
             return nas->deleteOrphans(&listener) && listener.seen == std::set<QString>{kept};
         }},
        {"the store-information check", [&] { return nas->storeInfoExists(kAccount) == 1; }},
        {"the check before a hand-out", [&] { return nas->recheck(); }},
    };
    for (const auto& [what, operation] : operations) {
        // Every round needs an outage of its own, because the operation of the round before has
        // connected the share again.
        ASSERT_TRUE(server->stop());
        const QByteArray bytes = "not stored during the outage";
        TextSource source(bytes);
        // This failing store uses up the retries while the server is away and so brings about the
        // unconnected state. Without it, the operation would meet nothing worse than the dead
        // session of a short restart.
        EXPECT_FALSE(nas->storeData(&source, hexOf(bytes), base64Of(bytes)));
        ASSERT_TRUE(server->start());
        const qsizetype logged = logText().size();
        EXPECT_TRUE(operation()) << what << ": " << logText().mid(logged).toStdString();
        // What the operation reconnected serves the files directly.
        EXPECT_TRUE(answersDirectly(*nas)) << what;
    }
}

// The factory hands out a store it made ready before only while the share
// answers, and reconnects it once the share is back.
TEST_F(NasSmbStoreTest, TheFactoryChecksTheShareAtEveryHandOut)
{
    // The store id and the settings have to be written before getStore is called, since the
    // factory is given no arguments and works from what is saved on the machine.
    ASSERT_TRUE(writeStoreId(kId));
    StoreSettings settings;
    settings.storeType = QStringLiteral("NAS");
    settings.nasHost = server->url(folder);
    settings.nasUser = server->user();
    settings.nasPassword = server->password();
    ASSERT_TRUE(writeStoreSettings(settings));
    // Makes the factory treat the host as a share; with true it would take it for a plain local
    // folder and hand out another kind of store.
    writeNasLocalFolder(false);
    const std::shared_ptr<IStore> first = StoreFactory::instance().getStore();
    ASSERT_NE(first, nullptr);
    // A borrowed pointer for answersDirectly, valid as long as first is held.
    auto* nas = dynamic_cast<NASStore*>(first.get());
    ASSERT_NE(nas, nullptr);

    ASSERT_TRUE(server->stop());
    EXPECT_EQ(StoreFactory::instance().getStore(), nullptr) << "a share that does not answer";
    ASSERT_TRUE(server->start());
    // The same store comes back, not a new one. Because first is still held, an equal pointer
    // cannot be a new store that happens to reuse the old address.
    EXPECT_EQ(StoreFactory::instance().getStore(), first);
    EXPECT_TRUE(answersDirectly(*nas)) << "connected again by the hand-out";
    const QByteArray bytes = "stored after the outage";
    store(*first, bytes);
    EXPECT_EQ(readFileBytes(objectOnShare(hexOf(bytes))), bytes);
}

TEST_F(NasSmbStoreTest, ABlockedTransferTouchesNothing)
{
    const auto nas = makeStore();
    ASSERT_TRUE(nas->init());
    engineState().pause = true;
    const QByteArray bytes = "paused";
    TextSource source(bytes);
    EXPECT_FALSE(nas->storeData(&source, hexOf(bytes), base64Of(bytes)));
    // The object does not exist, and deleting a missing object normally counts as success. False
    // therefore shows that the pause stopped the call before it looked.
    EXPECT_FALSE(nas->deleteFile(hexOf(bytes)));
    engineState().pause = false;
    EXPECT_FALSE(QFileInfo::exists(objectOnShare(hexOf(bytes))));
}

// What a digest pass kept, in memory or in the machine's data folder (never
// on the share), becomes the object on the share without compressing the
// file again.
TEST_F(NasSmbStoreTest, KeptDigestBytesAreStoredOnTheShare)
{
    ASSERT_TRUE(writeStoreId(kId));
    const auto nas = makeStore();
    ASSERT_TRUE(nas->init());
    // Checked before the upload: bytes kept on the share would have to travel there twice, once
    // when kept and once as the object.
    EXPECT_FALSE(nas->keepFolder().startsWith(server->sharePath()));
    // The helper does the digest and the upload; the function passed in tells it how to fetch the
    // finished object. It reads from the server's disk and not back through the store, so the
    // bytes compared are those the server really holds.
    uploadtest::expectStoredFromKeptBytes(*nas, machine->path("/home/user/file.bin"), [&](const QString& name) {
        return std::optional<QByteArray>(readFileBytes(objectOnShare(name)));
    });
}
