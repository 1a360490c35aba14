/*
 * Tests a store of backup objects kept in a local folder, where an object is a file named by the
 * MD5 of its stored bytes. The fixture builds a FileStore over a temporary root; tests act through
 * it and then look at the disk directly with the path and mode helpers, so the store's own answers
 * are not the only evidence. The later tests cover the store information, held in three copies of
 * which the first valid one is read. The umask, the engine's pause flag and StoreFault's note
 * reach beyond one store, so a test that changes the first two must put them back.
 */
#include "foundation/MorluxException.h"
#include "foundation/Settings.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/FileSink.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/ObjectDigest.h"
#include "foundation/streams/TextStreams.h"
#include "foundation/streams/WinFileSource.h"
#include "foundation/state/EngineState.h"
#include "storage/FileStore.h"
#include "storage/StoreFault.h"
#include "storage/StoreLayout.h"
#include "storage/StoreListener.h"
#include "platform/UnixGroups.h"
#include "tests/support/TempMachineRoot.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <set>
#include <sys/stat.h>

namespace {

const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kAccount = QStringLiteral("AKIAEXAMPLEACCOUNT");

QByteArray md5(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Md5); }
QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(md5(bytes).toHex()); }
QString base64Of(const QByteArray& bytes) { return QString::fromLatin1(md5(bytes).toBase64()); }

unsigned modeOf(const QString& path)
{
    struct stat st {};
    // The result for a failed stat lies outside the 07777 mask, so it can never equal an expected
    // mode and a missing file fails the comparison.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0xFFFF;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a folder with
    // mode 02750 does not pass for 0750.
    return st.st_mode & 07777;
}

// The store's files and folders belong to the administrators group.
void expectStoreGroup(const QString& path)
{
    // Where the machine has no such group there is nothing to compare with, and only the existence
    // of the path is checked. A failed ASSERT here leaves this helper, not the test that called
    // it.
    const std::optional<gid_t> group = platform::groupIdOf(readAdministratorsGroup().toStdString());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    if (group) {
        EXPECT_EQ(st.st_gid, *group) << path.toStdString();
    }
}

// Every file below a folder, as paths relative to it.
std::set<QString> filesBelow(const QString& folder)
{
    std::set<QString> files;
    // Hidden entries are asked for because names beginning with a dot would otherwise be skipped,
    // and a leftover among them would go unseen. A folder that does not exist gives an empty set,
    // the same as an empty folder.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(QDir(folder).relativeFilePath(it.next()));
    return files;
}

// The generator has a fixed seed, so the same size gives the same bytes in every run, and a
// shorter sample is the beginning of a longer one. About one piece in four is a single random byte
// and the rest are repeated words, so the content compresses, but not to nothing. The last word
// may run past the size, hence the final cut.
QByteArray sampleContent(int size)
{
    std::mt19937 rng(7);
    const char* words[] = {"backup ", "store ", "object ", "catalog ", "version "};
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += (rng() % 4 == 0) ? QByteArray(1, char(rng())) : QByteArray(words[rng() % 5]);
    return bytes.left(size);
}

// A source that counts what is asked of it.
class CountingSource : public TextSource {
public:
    using TextSource::TextSource;
    int64_t read(char* buffer, int64_t length) override
    {
        // Counted before the bytes are fetched, so a read that only finds the end of the source
        // counts too.
        ++reads;
        return TextSource::read(buffer, length);
    }
    int reads = 0;
};

// GoogleTest makes a new fixture for each test, so no objects carry over. The temporary root is
// declared before the store and is therefore destroyed after it.
class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = machine.path("/srv/nas");
        QDir().mkpath(root);
        // init() is not called here: the tests that store objects rely on a write making the
        // folders it needs.
        store = std::make_unique<FileStore>(root, storeFolderName(kId));
    }

    // Works out the path without asking the store for the object, so a test can read, damage or
    // plant the file behind the store's back.
    QString objectFile(const QString& name) const { return objectFolder(store->dataDir(), name) + '/' + name; }

    // Stores bytes under their own MD5 and returns the name.
    QString storeBytes(const QByteArray& bytes)
    {
        TextSource source(bytes);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. The name comes back even when storing failed.
        EXPECT_TRUE(store->storeData(&source, hexOf(bytes), base64Of(bytes)));
        return hexOf(bytes);
    }

    TempMachineRoot machine;
    QString root;
    std::unique_ptr<FileStore> store;
};

TEST_F(FileStoreTest, InitTestsTheFolderAndLeavesNoStoreFolderBehind)
{
    EXPECT_FALSE(store->isReady());
    EXPECT_TRUE(store->init());
    EXPECT_TRUE(store->isReady());
    EXPECT_TRUE(QFileInfo(root + "/.tarvik.data").isDir());
    // init() makes the shared data root but not the folder of this store; that one appears with
    // the first write.
    EXPECT_FALSE(QFileInfo::exists(store->dataDir()));
    EXPECT_EQ(store->dataDir(), root + "/.tarvik.data/." + kId + ".tarvik");

    // Without an id both init and probe refuse. Setting the id is enough for probe to succeed,
    // with no init in between.
    FileStore noId(root, QString());
    EXPECT_FALSE(noId.init());
    EXPECT_FALSE(noId.probe());
    noId.setStoreId(kId);
    EXPECT_TRUE(noId.probe());
    EXPECT_EQ(noId.storeDirName(), "." + kId + ".tarvik");
}

TEST_F(FileStoreTest, RealFileRoundTripsThroughTheStoredObjectForm)
{
    ASSERT_TRUE(writeStoreId(kId));
    const QByteArray content = sampleContent(300000);
    const QString local = machine.path("/home/user/report.txt");
    writeFileBytes(local, content);

    // The digest is taken over the compressed and encrypted form, not over the user's bytes, and
    // gives the object its name. The block below makes the same form by another route to check it.
    const ObjectDigest digest = digestEncrypted(local, *store->cipher());
    QByteArray expected;
    {
        EncryptDeflateSource source(std::make_unique<WinFileSource>(local), store->cipher());
        QByteArray chunk(ISource::kPumpChunk, Qt::Uninitialized);
        // A read may fill only part of the chunk, so just the n bytes returned are appended; zero
        // ends the loop.
        for (int64_t n; (n = source.read(chunk.data(), chunk.size())) > 0;)
            expected.append(chunk.constData(), n);
    }
    ASSERT_EQ(digest.md5Hex, hexOf(expected));

    // A mask of 077 would turn 0640 into 0600 and 0750 into 0700, so the mode checks below pass
    // only if the store sets its modes regardless of the umask. The old mask is put back before
    // the assertion, which could otherwise leave the test with the strict one in force for later
    // tests.
    const mode_t previous = ::umask(077);
    const bool stored = store->storeFile(local, digest.md5Hex, digest.md5Base64, digest.storedSize, nullptr);
    ::umask(previous);
    ASSERT_TRUE(stored);
    const QString object = objectFile(digest.md5Hex);
    EXPECT_EQ(readFileBytes(object), expected);
    // Root and the administrators group only, from the moment it exists.
    EXPECT_EQ(modeOf(object), 0640u);
    expectStoreGroup(object);
    // Climbs from the object's folder through the three one-character folders and the store's
    // folder to the data root. Each parent path is shorter than the last, so length ends the loop;
    // the limit is one less so that the data root is still included if dataRoot ends in a slash,
    // which absolutePath does not give.
    for (QString folder = QFileInfo(object).absolutePath(); folder.size() >= dataRoot(root).size() - 1;
         folder = QFileInfo(folder).absolutePath()) {
        EXPECT_EQ(modeOf(folder), 0750u) << folder.toStdString();
        expectStoreGroup(folder);
    }
    // The object must be the only file, which also shows that no temporary file was left beside
    // it.
    EXPECT_EQ(filesBelow(store->dataDir()), std::set<QString>{QDir(store->dataDir()).relativeFilePath(object)});

    const QString restored = machine.path("/home/user/restored.bin");
    HashSinkSink sink(std::make_unique<FileSink>(restored));
    ASSERT_TRUE(store->restoreVerified(digest.md5Hex, &sink));
    // The sink is still alive here, so the bytes must have reached the file by the time
    // restoreVerified returns. They are the stored form, still encrypted and compressed.
    const QByteArray bytes = readFileBytes(restored);
    EXPECT_EQ(bytes, expected);

    // Decrypted and inflated, the object is the user's file again.
    QByteArray plain = bytes;
    // The steps are undone in reverse order: decryption in place first, then inflation.
    store->cipher()->decryptBuffer(plain.data(), plain.size());
    QByteArray inflated(content.size(), Qt::Uninitialized);
    // Goes in as the room in the buffer and comes out as the length produced. Output longer than
    // the content makes uncompress fail, and shorter output fails the comparison after it.
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                         reinterpret_cast<const Bytef*>(plain.constData()), plain.size()), Z_OK);
    EXPECT_EQ(inflated.left(size), content);
}

TEST_F(FileStoreTest, ObjectFolderIsFirstNinthAndLastCharacter)
{
    QByteArray bytes;
    QString name;
    // Tries 0, 1, 2 and so on until an MD5 has 0 first, 8 at index 8 and f last, about one chance
    // in 4096 per try. Three different characters show up any mix-up in the order of the folders.
    // The empty check comes first because at(0) on an empty string is not allowed.
    for (int i = 0; name.isEmpty() || name.at(0) != '0' || name.at(8) != '8' || name.back() != 'f'; ++i) {
        bytes = QByteArray::number(i);
        name = hexOf(bytes);
    }
    storeBytes(bytes);
    EXPECT_EQ(readFileBytes(store->dataDir() + "/0/8/f/" + name), bytes);
}

TEST_F(FileStoreTest, SameContentIsWrittenOnce)
{
    const QByteArray bytes = "the same content";
    const QString name = storeBytes(bytes);
    const QString object = objectFile(name);
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(object).constData(), &before), 0);

    CountingSource again(bytes);
    EXPECT_TRUE(store->storeData(&again, name, base64Of(bytes)));
    // No read at all: the store finds the object already there before it touches the source.
    EXPECT_EQ(again.reads, 0);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(object).constData(), &after), 0);
    // The same inode means the file was left in place; writing a new file and renaming it over the
    // old one would change the number.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(FileStoreTest, DamagedObjectUnderTheNameIsReplaced)
{
    const QByteArray bytes = sampleContent(5000);
    const QString name = hexOf(bytes);
    // The right name with only the first 1000 of 5000 bytes: a file merely existing under the name
    // must not count as the object being stored.
    writeFileBytes(objectFile(name), bytes.left(1000));
    TextSource source(bytes);
    EXPECT_TRUE(store->storeData(&source, name, base64Of(bytes)));
    EXPECT_EQ(readFileBytes(objectFile(name)), bytes);
}

TEST_F(FileStoreTest, MismatchedContentLeavesNothing)
{
    struct Case {
        const char* what;
        QString name;
        QString base64;
    };
    const QByteArray bytes = "what the source gives";
    // The name and the announced MD5 are wrong together and then one at a time, so a store that
    // checked only one of them would fail a case.
    const Case cases[] = {
        {"name and MD5 of other bytes", hexOf("other"), base64Of("other")},
        {"name of other bytes", hexOf("other"), base64Of(bytes)},
        {"announced MD5 of other bytes", hexOf(bytes), base64Of("other")},
    };
    for (const Case& c : cases) {
        TextSource source(bytes);
        EXPECT_FALSE(store->storeData(&source, c.name, c.base64)) << c.what;
        // Temporary files would be listed too, so the rejected bytes must be gone altogether and
        // not just kept from the final name.
        EXPECT_TRUE(filesBelow(store->dataDir()).empty()) << c.what;
    }
}

// A source whose read fails, as a file that cannot be read does.
class FailingSource : public TextSource {
public:
    using TextSource::TextSource;
    // The exception must not leave storeData, which has to turn it into a plain false.
    int64_t read(char*, int64_t) override { throw MorluxException("read failed", 5); }
};

// A failed write says whether the store failed or the object did: only the
// store's own failures leave a note, and a write that succeeds leaves none.
TEST_F(FileStoreTest, AFailureOfTheStoreIsToldFromOneOfTheObject)
{
    const QByteArray bytes = "what the source gives";
    // The store's folder is gone, a file in its place.
    QDir().mkpath(QFileInfo(store->dataDir()).path());
    // With a file where the store's folder belongs, the folders below it cannot be made, so the
    // write fails before the content matters.
    writeFileBytes(store->dataDir(), "not a folder");
    TextSource good(bytes);
    EXPECT_FALSE(store->storeData(&good, hexOf(bytes), base64Of(bytes)));
    ASSERT_TRUE(StoreFault::last());
    EXPECT_TRUE(StoreFault::last()->contains("Failed to create path")) << StoreFault::last()->toStdString();
    ASSERT_TRUE(QFile::remove(store->dataDir()));

    TextSource changed(bytes);
    EXPECT_FALSE(store->storeData(&changed, hexOf("other"), base64Of("other")));
    // The note from the failed write above must be gone, so each write starts by forgetting the
    // previous fault or clears it on the way.
    EXPECT_FALSE(StoreFault::last()) << "bytes other than announced are the object's doing";
    // Planted so that the check below proves the write removed a note; without it, the check would
    // also pass if notes were never cleared.
    StoreFault::note("left by an earlier write");
    FailingSource unreadable(bytes);
    EXPECT_FALSE(store->storeData(&unreadable, hexOf(bytes), base64Of(bytes)));
    EXPECT_FALSE(StoreFault::last()) << "a source that cannot be read is the object's doing";

    StoreFault::note("left by an earlier write");
    storeBytes(bytes);
    EXPECT_FALSE(StoreFault::last());
}

TEST_F(FileStoreTest, PauseDuringTheCopyStoresNothing)
{
    const QByteArray bytes = sampleContent(100000);
    TextSource source(bytes);
    // The flag belongs to the whole process, so it is reset straight after the call, before
    // anything is checked. It is set before the write starts, not part way through.
    engineState().pause = true;
    const bool stored = store->storeData(&source, hexOf(bytes), base64Of(bytes));
    engineState().pause = false;
    EXPECT_FALSE(stored);
    EXPECT_TRUE(filesBelow(store->dataDir()).empty());
}

// What the orphan walk showed the listener and what it was told to delete.
class RecordingListener : public OrphanListener {
public:
    bool stop() override { return stopAtOnce; }
    bool isOrphan(const QByteArray& name) override
    {
        // Recorded before the answer is given, so names that are not orphans are also seen to have
        // been asked about.
        asked.insert(QString::fromLatin1(name));
        return orphans.count(QString::fromLatin1(name)) > 0;
    }
    bool stopAtOnce = false;
    std::set<QString> orphans;
    std::set<QString> asked;
};

TEST_F(FileStoreTest, TemporaryFileOfAKilledWriterIsNeverTakenForTheObject)
{
    const QByteArray bytes = sampleContent(70000);
    const QString name = hexOf(bytes);
    // A writer that died half way: its temporary file holds the first part.
    const QString stale = temporaryPathFor(objectFile(name));
    writeFileBytes(stale, bytes.left(30000));
    QFile staleFile(stale);
    ASSERT_TRUE(staleFile.open(QIODevice::ReadWrite));
    // Set back to twice the stale limit, well past the border. This has to come after the bytes
    // are written, as a write would make the modification time current again.
    ASSERT_TRUE(staleFile.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-2 * FileStore::kStaleTemporarySeconds),
                                      QFileDevice::FileModificationTime));
    staleFile.close();
    // One being written right now.
    const QString fresh = temporaryPathFor(objectFile(name));
    writeFileBytes(fresh, bytes.left(10));

    HashSinkSink sink(std::make_unique<TextSink>());
    EXPECT_FALSE(store->restoreVerified(name, &sink));
    // Deleting an object that is not there succeeds, and it leaves the temporary files of that
    // name alone.
    EXPECT_TRUE(store->deleteFile(name));
    EXPECT_TRUE(QFileInfo::exists(stale));

    const QString other = storeBytes("another object");
    RecordingListener listener;
    listener.orphans = {other};
    EXPECT_TRUE(store->deleteOrphans(&listener));
    // Only the real object reaches the listener. Temporary files are judged by age without asking:
    // the stale one goes, the fresh one stays because its writer may still be at work.
    EXPECT_EQ(listener.asked, std::set<QString>{other});
    EXPECT_FALSE(QFileInfo::exists(objectFile(other)));
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(fresh));

    storeBytes(bytes);
    HashSinkSink again(std::make_unique<TextSink>());
    EXPECT_TRUE(store->restoreVerified(name, &again));
}

TEST_F(FileStoreTest, OrphanWalkAsksStopBeforeEveryEntry)
{
    const QString a = storeBytes("a");
    const QString b = storeBytes("b");
    RecordingListener listener;
    listener.orphans = {a, b};
    listener.stopAtOnce = true;
    // A walk that is stopped is not a failure: it returns true, having asked about nothing and
    // deleted nothing.
    EXPECT_TRUE(store->deleteOrphans(&listener));
    EXPECT_TRUE(listener.asked.empty());
    EXPECT_TRUE(QFileInfo::exists(objectFile(a)));

    // Without a store id the walk would cover every store: it refuses.
    FileStore noId(root, QString());
    // The stop is lifted so that the refusal below can come only from the missing id.
    listener.stopAtOnce = false;
    EXPECT_FALSE(noId.deleteOrphans(&listener));
    EXPECT_TRUE(QFileInfo::exists(objectFile(b)));
}

TEST_F(FileStoreTest, RestoreFileChecksTheBytesAgainstTheName)
{
    const QByteArray bytes = sampleContent(40000);
    const QString name = storeBytes(bytes);
    const QString local = machine.path("/restore/deep/folder/object");
    EXPECT_TRUE(store->restoreFile(name, local));
    EXPECT_EQ(readFileBytes(local), bytes);

    // Cut to 100 bytes, the object no longer matches its name, and both ways of restoring must
    // report it.
    writeFileBytes(objectFile(name), bytes.left(100));
    EXPECT_FALSE(store->restoreFile(name, local));
    HashSinkSink sink(std::make_unique<TextSink>());
    EXPECT_FALSE(store->restoreVerified(name, &sink));
}

TEST_F(FileStoreTest, DeleteFile)
{
    const QString name = storeBytes("to be deleted");
    EXPECT_TRUE(store->deleteFile(name));
    EXPECT_FALSE(QFileInfo::exists(objectFile(name)));
    // Deleting twice is allowed: an object already gone counts as deleted.
    EXPECT_TRUE(store->deleteFile(name));
}

TEST_F(FileStoreTest, NamesThatAreNotDigestsAreRefusedEverywhere)
{
    const QString victim = root + "/victim";
    writeFileBytes(victim, "keep me");
    const QString local = machine.path("/home/user/precious");
    writeFileBytes(local, "precious");
    // Beside the names with path steps and the null name, the others are near misses: 32
    // characters in upper case, 31 digits and a slash, and 33 digits. A check of the length alone,
    // or of the characters alone, would let some of them through.
    const QString names[] = {
        "../../../../victim", "../../../../../srv/nas/victim", QString(), "0123456789ABCDEF0123456789ABCDEF",
        "0123456789abcdef0123456789abcde/", "0123456789abcdef0123456789abcdef0",
    };
    for (const QString& name : names) {
        TextSource source("x");
        EXPECT_FALSE(store->storeData(&source, name, base64Of("x"))) << name.toStdString();
        TextSink text;
        EXPECT_FALSE(store->restoreData(name, &text)) << name.toStdString();
        EXPECT_TRUE(text.bytes().isEmpty());
        HashSinkSink sink(std::make_unique<TextSink>());
        EXPECT_FALSE(store->restoreVerified(name, &sink)) << name.toStdString();
        EXPECT_FALSE(store->restoreFile(name, local)) << name.toStdString();
        EXPECT_FALSE(store->deleteFile(name)) << name.toStdString();
    }
    EXPECT_EQ(readFileBytes(victim), "keep me");
    // The refused restoreFile must not have emptied or replaced the existing target, so the name
    // has to be checked before the target is touched.
    EXPECT_EQ(readFileBytes(local), "precious");
    // Not even the data root was made: the names are refused before any folder is created.
    EXPECT_FALSE(QFileInfo::exists(root + "/.tarvik.data"));
}

TEST_F(FileStoreTest, StoreWithoutStoreIdKeepsOutOfTheDataRoot)
{
    FileStore noId(root, QString());
    TextSource source("x");
    EXPECT_FALSE(noId.storeData(&source, hexOf("x"), base64Of("x")));
    EXPECT_FALSE(QFileInfo::exists(root + "/.tarvik.data"));
}

TEST_F(FileStoreTest, StoreWithoutRootFolderIsNoStore)
{
    // With an empty root the data root would be a folder at the top of the file system. The
    // machine may already have one, so the test checks that nothing changed and not that it is
    // absent.
    const bool hadTopLevelFolder = QFileInfo::exists("/.tarvik.data");
    FileStore noRoot(QString(), storeFolderName(kId));
    EXPECT_FALSE(noRoot.init());
    TextSource source("x");
    EXPECT_FALSE(noRoot.storeData(&source, hexOf("x"), base64Of("x")));
    EXPECT_FALSE(noRoot.saveStoreInfo(kAccount, StoreInfo()));
    EXPECT_THROW(noRoot.readStoreInfo(kAccount), MorluxException);
    EXPECT_EQ(noRoot.storeInfoExists(kAccount), 2);
    EXPECT_EQ(QFileInfo::exists("/.tarvik.data"), hadTopLevelFolder);
}

// Store information ------------------------------------------------------------------

StoreInfo record(const QString& host)
{
    // Records made here differ only in the host name, which is how the tests tell which copy or
    // which save was read back.
    StoreInfo info;
    info.storeId = kId;
    info.catalogToken = hexOf("catalog copy");
    info.optionsToken = hexOf("options copy");
    info.hostName = host;
    info.catalogSize = 123456;
    return info;
}

TEST_F(FileStoreTest, StoreInformationCopyStates)
{
    enum State { M, V, I };  // missing, valid, invalid
    struct Case {
        State copies[3];
        int expected;  // -1 empty record, -2 throws, else the copy read
    };
    // The first valid copy wins, whatever precedes it: invalid, valid, missing reads copy 1. With
    // no valid copy, three missing ones mean an empty record, but a single invalid one is enough
    // to throw, as in missing, invalid, missing. Damage is thus never mistaken for a store without
    // information.
    const Case cases[] = {
        {{M, M, M}, -1}, {{V, V, V}, 0}, {{M, V, V}, 1}, {{M, M, V}, 2}, {{I, M, M}, -2},
        {{I, V, M}, 1},  {{I, M, V}, 2}, {{I, I, I}, -2}, {{M, I, M}, -2}, {{V, I, I}, 0},
    };
    for (const Case& c : cases) {
        // A new root for each case, so that copies written for one case cannot answer in the next.
        TempMachineRoot caseRoot;
        FileStore caseStore(caseRoot.path(), storeFolderName(kId));
        std::string what;
        for (int i = 0; i < 3; ++i) {
            // The letters follow the order of the enum, so invalid, missing, valid is shown as IMV
            // when a check fails.
            what += "MVI"[c.copies[i]];
            const QString path = caseStore.storeInfoFile(kAccount, i);
            if (c.copies[i] == V)
                writeFileBytes(path, record("host" + QString::number(i)).toBytes());
            if (c.copies[i] == I) {
                QByteArray damaged = record("host").toBytes();
                // Swaps one character for a different one in any case and keeps the length, so the
                // damage can be found only from the content.
                damaged[3] = damaged[3] == '0' ? '1' : '0';
                writeFileBytes(path, damaged);
            }
        }
        // A whole, valid record under a temporary name is never read.
        writeFileBytes(temporaryPathFor(caseStore.storeInfoFile(kAccount, 0)), record("temporary").toBytes());
        if (c.expected == -2) {
            EXPECT_THROW(caseStore.readStoreInfo(kAccount), MorluxException) << what;
            continue;
        }
        const StoreInfo read = caseStore.readStoreInfo(kAccount);
        if (c.expected == -1)
            EXPECT_TRUE(read.isEmpty()) << what;
        else
            EXPECT_EQ(read.hostName, "host" + QString::number(c.expected)) << what;
    }
}

// A copy that is not one (far too large, or a link planted in the store) is
// never read in; the other copies still answer.
TEST_F(FileStoreTest, OversizedOrLinkedStoreInformationCopiesAreNotRead)
{
    ASSERT_TRUE(store->saveStoreInfo(kAccount, record("good")));
    writeFileBytes(store->storeInfoFile(kAccount, 0), QByteArray(1 << 20, 'x'));
    QTemporaryDir elsewhere;
    writeFileBytes(elsewhere.filePath("copy"), record("linked").toBytes());
    // QFile::link does not replace an existing file, so the saved copy has to go first. The link
    // leads to a valid record, and following it would return the host name "linked".
    QFile::remove(store->storeInfoFile(kAccount, 1));
    ASSERT_TRUE(QFile::link(elsewhere.filePath("copy"), store->storeInfoFile(kAccount, 1)));

    EXPECT_EQ(store->readStoreInfoCopy(kAccount, 0), QByteArray());
    EXPECT_EQ(store->readStoreInfoCopy(kAccount, 1), QByteArray());
    // Copies 0 and 1 are unusable, so this answer comes from copy 2.
    EXPECT_EQ(store->readStoreInfo(kAccount).hostName, "good");
}

TEST_F(FileStoreTest, SavedStoreInformationIsWholeAndReadable)
{
    // The result is 2 while nothing has been written under the root, and 1 after a save.
    EXPECT_EQ(store->storeInfoExists(kAccount), 2);
    const mode_t previous = ::umask(077);
    ASSERT_TRUE(store->saveStoreInfo(kAccount, record("first")));
    ::umask(previous);
    EXPECT_EQ(store->storeInfoExists(kAccount), 1);
    const QString folder = root + "/.tarvik.data/." + storeInfoLocation(kAccount);
    // Exactly the three copies, with no temporary file left from the save.
    EXPECT_EQ(filesBelow(folder), (std::set<QString>{"Tarvik.sinfo.0", "Tarvik.sinfo.1", "Tarvik.sinfo.2"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readFileBytes(store->storeInfoFile(kAccount, i)), record("first").toBytes());
        EXPECT_EQ(modeOf(store->storeInfoFile(kAccount, i)), 0640u);
        expectStoreGroup(store->storeInfoFile(kAccount, i));
    }

    ASSERT_TRUE(store->saveStoreInfo(kAccount, record("second")));
    EXPECT_EQ(store->readStoreInfo(kAccount).hostName, "second");
    EXPECT_EQ(store->readStoreInfo("another account").isEmpty(), true);

    EXPECT_TRUE(store->deleteStoreInfo(kAccount));
    EXPECT_TRUE(store->readStoreInfo(kAccount).isEmpty());
    // Still 1 after the deletion, so this value does not mean that copies are present; the empty
    // record above shows that they are gone.
    EXPECT_EQ(store->storeInfoExists(kAccount), 1);
}

TEST_F(FileStoreTest, OneCopyThatCannotBeWrittenLeavesTheOthers)
{
    ASSERT_TRUE(store->saveStoreInfo(kAccount, record("first")));
    // Copy 0 cannot take its name: a folder stands in the way.
    const QString copy0 = store->storeInfoFile(kAccount, 0);
    QFile::remove(copy0);
    // The folder inside keeps copy 0 from being empty, so it can be neither replaced by a file nor
    // removed as an empty folder.
    QDir().mkpath(copy0 + "/blocker");
    // Two of the three copies are written, and that is enough for the save to succeed. The read
    // below then gets the new record from copy 1.
    EXPECT_TRUE(store->saveStoreInfo(kAccount, record("second")));
    EXPECT_EQ(store->readStoreInfo(kAccount).hostName, "second");
    const QString folder = QFileInfo(copy0).absolutePath();
    // The write of copy 0 that failed must clean up its own temporary file.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(isTemporaryName(name)) << name.toStdString();
    // Deletion is stricter than saving: one copy that cannot be removed makes the whole call fail.
    EXPECT_FALSE(store->deleteStoreInfo(kAccount));
}

}  // namespace
