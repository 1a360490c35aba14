// The NAS store on a mounted share, the backup account and the thread's file
// identity, on a real loop-mounted volume and real local accounts.

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "platform/FsIdentity.h"
#include "storage/LocalUsers.h"
#include "storage/NASStore.h"
#include "storage/StoreFactory.h"
#include "storage/StoreLayout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TestUser.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <future>
#include <sched.h>
#include <utmpx.h>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

const QString kId = QStringLiteral("ffeeddccbbaa99887766554433221100");

QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()); }
QString base64Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toBase64());
}

// The calling thread's file-system user and group as the kernel reports
// them: the fourth number of the Uid: and Gid: lines.
std::pair<long, long> threadFsIdentity()
{
    QFile status("/proc/thread-self/status");
    long uid = -1;
    long gid = -1;
    if (!status.open(QIODevice::ReadOnly))
        return {uid, gid};
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() == 5 && words[0] == "Uid:")
            uid = words[4].toLong();
        if (words.size() == 5 && words[0] == "Gid:")
            gid = words[4].toLong();
    }
    return {uid, gid};
}

QByteArray logText() { return readFileBytes(logFolder() + "/" + ServiceLog::instance().fileName()); }

QString shadowEntry(const QString& user)
{
    for (const QByteArray& line : readFileBytes("/etc/shadow").split('\n')) {
        if (line.startsWith(user.toLatin1() + ':'))
            return QString::fromLatin1(line);
    }
    return {};
}

QString passwdEntry(const QString& user)
{
    for (const QByteArray& line : readFileBytes("/etc/passwd").split('\n')) {
        if (line.startsWith(user.toLatin1() + ':'))
            return QString::fromLatin1(line);
    }
    return {};
}

// A backup account of a name of the test's own, removed at the end.
class TestBackupAccount {
public:
    TestBackupAccount() : name_("tvbk" + QString::number(QRandomGenerator::system()->generate64(), 16).left(10)) {}
    ~TestBackupAccount()
    {
        if (!passwdEntry(name_).isEmpty())
            runCommand("userdel", {name_});
    }
    QString name() const { return name_; }

private:
    QString name_;
};

// In a mount namespace of the calling process's own, makes the user the one
// signed in at the graphical session: a fresh /run whose utmp records the
// user on display :0 (logind's own records go with the old /run).
bool signInForThisProcess(const QString& user)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return false;
    utmpx entry{};
    entry.ut_type = USER_PROCESS;
    entry.ut_pid = ::getpid();
    std::strncpy(entry.ut_line, ":0", sizeof entry.ut_line);
    std::strncpy(entry.ut_user, user.toLatin1().constData(), sizeof entry.ut_user);
    const int file = ::open("/run/utmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool written = file >= 0 && ::write(file, &entry, sizeof entry) == sizeof entry;
    if (file >= 0)
        ::close(file);
    return written;
}

}  // namespace

class NasMountedShareTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { machine = new TempMachineRoot; }
    static void TearDownTestSuite()
    {
        delete machine;
        machine = nullptr;
    }
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: accounts and file identities";
        engineState().stop = false;
        engineState().pause = false;
    }

    static TempMachineRoot* machine;
};

TempMachineRoot* NasMountedShareTest::machine = nullptr;

TEST_F(NasMountedShareTest, TheThreadsFileIdentityIsItsOwnAgainAfterEveryScope)
{
    ASSERT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));
    {
        // Another thread keeps its own identity while this one switches.
        std::promise<void> switched;
        std::pair<long, long> other;
        std::thread reader([&] {
            switched.get_future().wait();
            other = threadFsIdentity();
        });
        platform::FsIdentityScope scope;
        ASSERT_TRUE(scope.switchTo({65534, 65534}));
        EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{65534, 65534}));
        switched.set_value();
        reader.join();
        EXPECT_EQ(other, (std::pair<long, long>{0, 0}));
    }
    EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));
    try {
        platform::FsIdentityScope scope;
        ASSERT_TRUE(scope.switchTo({65534, 65534}));
        throw MorluxException("ended by an exception");
    } catch (const MorluxException&) {
    }
    EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));

    // Without root nothing switches, and the thread stays itself.
    const int child = runAsNobody([] {
        platform::FsIdentityScope scope;
        const bool switched = scope.switchTo({0, 0});
        return switched ? 1 : (threadFsIdentity() == std::pair<long, long>{65534, 65534} ? 0 : 2);
    });
    EXPECT_EQ(child, 0);
}

TEST_F(NasMountedShareTest, TheBackupAccountIsALockedSystemUserMadeOnceAndShared)
{
    TestBackupAccount account;
    const std::shared_ptr<TarvikLocalUser> user = makeStoreUser(account.name());
    ASSERT_TRUE(user->identity().has_value());
    const QString passwd = passwdEntry(account.name());
    EXPECT_TRUE(passwd.endsWith(":/usr/sbin/nologin")) << passwd.toStdString();
    EXPECT_LT(passwd.section(':', 2, 2).toInt(), 1000) << "a system account";
    const QString shadow = shadowEntry(account.name());
    EXPECT_TRUE(shadow.section(':', 1, 1).startsWith('!')) << "locked, no password: " << shadow.toStdString();

    EXPECT_EQ(makeStoreUser(account.name()), user) << "made once, shared";
    TarvikBackupUser again(account.name());
    EXPECT_TRUE(createAccount(again));
    EXPECT_EQ(shadowEntry(account.name()), shadow) << "an existing account is left as it is";
    EXPECT_EQ(again.identity()->uid, user->identity()->uid);

    // Only root can take an account on: elsewhere the store works as itself.
    const std::string name = account.name().toStdString();
    EXPECT_EQ(runAsNobody([&] {
                  if (TarvikBackupUser::enablePrivilege("the backup privilege"))
                      return 1;
                  if (TarvikBackupUser(QString::fromStdString(name)).identity())
                      return 2;
                  return TarvikCurrentUser().identity() ? 3 : 0;
              }),
              0);
}

TEST_F(NasMountedShareTest, AMountedShareIsWrittenAsTheBackupAccountAndAnUnmountedOneIsRefused)
{
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces));
    SKIP_UNLESS_VOLUME(volume);
    TestBackupAccount account;
    const auto backup = makeStoreUser(account.name());
    ASSERT_TRUE(backup->identity().has_value());
    const uid_t uid = backup->identity()->uid;
    // The account reaches the mount point as it would /mnt/nas.
    ::chmod(QFileInfo(volume.mountPoint()).absolutePath().toLocal8Bit().constData(), 0711);
    // Root squashed: the share's root folder admits the backup account only.
    const QByteArray root = volume.mountPoint().toLocal8Bit();
    ASSERT_EQ(::chown(root.constData(), uid, backup->identity()->gid), 0);
    ASSERT_EQ(::chmod(root.constData(), 0700), 0);

    const auto nas = makeNASStoreU(volume.mountPoint(), storeFolderName(kId), QString(), QString(), account.name());
    qsizetype logged = logText().size();
    ASSERT_TRUE(nas->init()) << logText().mid(logged).toStdString();
    EXPECT_EQ(nas->account(), backup);
    EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));

    const QByteArray bytes = "stored on the mounted share";
    TextSource source(bytes);
    ASSERT_TRUE(nas->storeData(&source, hexOf(bytes), base64Of(bytes)));
    EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));
    StoreInfo record;
    record.storeId = kId;
    ASSERT_TRUE(nas->saveStoreInfo("account", record));
    QDirIterator it(volume.mountPoint() + "/.tarvik.data", QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    int entries = 0;
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        ++entries;
        EXPECT_EQ(entry.ownerId(), uid) << entry.filePath().toStdString();
    }
    EXPECT_GE(entries, 8);

    // Local files stay the thread's own: a restore target is written as root.
    QTemporaryDir local;
    ASSERT_TRUE(nas->restoreFile(hexOf(bytes), local.path() + "/restored"));
    EXPECT_EQ(QFileInfo(local.path() + "/restored").ownerId(), 0u);
    EXPECT_EQ(readFileBytes(local.path() + "/restored"), bytes);
    EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));

    // Operations ended by an exception leave the identity as it was.
    EXPECT_THROW(nas->files().openRead(volume.mountPoint() + "/missing"), MorluxException);
    EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));
    const QString infoFolder = dataRoot(volume.mountPoint()) + '.' + storeInfoLocation("account");
    for (int copy = 0; copy < 3; ++copy)
        writeFileBytes(infoFolder + "/Tarvik.sinfo." + QString::number(copy), "damaged");
    EXPECT_THROW(nas->readStoreInfo("account"), MorluxException);
    EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));

    // A second init keeps the account: an operation still running under it
    // elsewhere never loses it.
    const std::weak_ptr<TarvikLocalUser> held = nas->account();
    {
        Impersonation running(nas->account());
        EXPECT_TRUE(running.active());
        std::thread([&] { EXPECT_TRUE(nas->init()); }).join();
        EXPECT_EQ(nas->account(), held.lock());
        EXPECT_FALSE(held.expired());
    }
    EXPECT_EQ(threadFsIdentity(), (std::pair<long, long>{0, 0}));

    // The same path without the share on it is refused, and nothing lands
    // on the local disk.
    const QString mountPoint = volume.mountPoint();
    ASSERT_TRUE(volume.unmount());
    logged = logText().size();
    const auto unmounted = makeNASStoreU(mountPoint, storeFolderName(kId), QString(), QString(), account.name());
    EXPECT_FALSE(unmounted->init());
    EXPECT_TRUE(logText().mid(logged).contains("NAS folder is not a mounted share: " + mountPoint.toUtf8()))
        << logText().mid(logged).toStdString();
    EXPECT_TRUE(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// Once the share is unmounted, its mount point is a plain folder of the
// local disk; here it is the account's own, so only the store's own check
// keeps it off that folder.
TEST_F(NasMountedShareTest, AShareUnmountedAfterItWasReadyIsNeitherHandedOutNorWritten)
{
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces));
    SKIP_UNLESS_VOLUME(volume);
    TestBackupAccount account;
    const auto backup = makeStoreUser(account.name());
    ASSERT_TRUE(backup->identity().has_value());
    const platform::UnixIdentity owner = *backup->identity();
    const QString mountPoint = volume.mountPoint();
    ::chmod(QFileInfo(mountPoint).absolutePath().toLocal8Bit().constData(), 0711);
    ASSERT_EQ(::chown(mountPoint.toLocal8Bit().constData(), owner.uid, owner.gid), 0);
    const auto nas = makeNASStoreU(mountPoint, storeFolderName(kId), QString(), QString(), account.name());
    qsizetype logged = logText().size();
    ASSERT_TRUE(nas->init()) << logText().mid(logged).toStdString();
    EXPECT_TRUE(nas->recheck());

    ASSERT_TRUE(volume.unmount());
    ASSERT_EQ(::chown(mountPoint.toLocal8Bit().constData(), owner.uid, owner.gid), 0);
    ASSERT_EQ(::chmod(mountPoint.toLocal8Bit().constData(), 0700), 0);
    logged = logText().size();
    EXPECT_FALSE(nas->recheck());
    EXPECT_TRUE(logText().mid(logged).contains("NAS folder is not a mounted share: " + mountPoint.toUtf8()))
        << logText().mid(logged).toStdString();
    const QByteArray bytes = "never on the local disk";
    TextSource source(bytes);
    EXPECT_FALSE(nas->storeData(&source, hexOf(bytes), base64Of(bytes)));
    StoreInfo record;
    record.storeId = kId;
    EXPECT_FALSE(nas->saveStoreInfo("account", record));
    EXPECT_EQ(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString(),
              "");
}

TEST_F(NasMountedShareTest, AFolderThatIsNoMountPointIsRefused)
{
    QTemporaryDir folder;
    TestBackupAccount account;
    const auto nas = makeNASStoreU(folder.path(), storeFolderName(kId), QString(), QString(), account.name());
    EXPECT_FALSE(nas->init());
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    const auto root = makeNASStoreU("/", storeFolderName(kId), QString(), QString(), account.name());
    EXPECT_FALSE(root->init()) << "the root file system is the local disk";
    const auto relative = makeNASStoreU("srv/nas", storeFolderName(kId), QString(), QString(), account.name());
    EXPECT_FALSE(relative->init());
}

TEST_F(NasMountedShareTest, TheFactoryTakesAPlainFolderOnlyWhenTheSettingsSayItIsALocalFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(writeStoreId(kId));
    StoreSettings settings;
    settings.storeType = QStringLiteral("NAS");
    settings.nasHost = folder.path();
    writeStoreSettings(settings);
    writeNasLocalFolder(false);
    EXPECT_EQ(StoreFactory::instance().getStore(), nullptr) << "a share that is not mounted";
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    // As the setup saves a store in a local folder, with its own folders.
    QDir().mkpath(dataRoot(folder.path()));
    writeNasLocalFolder(true);
    const std::shared_ptr<IStore> local = StoreFactory::instance().getStore();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(dynamic_cast<NASStore*>(local.get()), nullptr) << "a plain folder store";
}

// useradd refuses the name (':' is never part of an account name), so the
// backup account cannot be made: a root process then leaves the share alone
// rather than write it as whoever is signed in.
TEST_F(NasMountedShareTest, WithoutTheBackupAccountTheShareIsNeverWrittenAsTheSignedInUser)
{
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces));
    SKIP_UNLESS_VOLUME(volume);
    TestUser desktop;
    SKIP_UNLESS_USER(desktop);
    // Anyone could write the share, so a store run as the desktop user would
    // succeed there.
    ::chmod(QFileInfo(volume.mountPoint()).absolutePath().toLocal8Bit().constData(), 0711);
    ASSERT_EQ(::chmod(volume.mountPoint().toLocal8Bit().constData(), 0777), 0);
    const QString unmakeable = "tvbk:" + QString::number(QRandomGenerator::system()->generate(), 16);
    const QString mountPoint = volume.mountPoint();
    const qsizetype logged = logText().size();

    const int child = runInChild([&] {
        if (!signInForThisProcess(desktop.name()))
            return 10;
        if (TarvikCurrentUser().identity().value_or(platform::UnixIdentity{0, 0}).uid != desktop.uid())
            return 11;
        const auto nas = makeNASStoreU(mountPoint, storeFolderName(kId), QString(), QString(), unmakeable);
        if (nas->init())
            return 13;
        if (nas->isReady())
            return 14;
        // Nor does an operation of the store that failed to initialise run.
        const QByteArray bytes = "never stored";
        TextSource source(bytes);
        if (nas->storeData(&source, hexOf(bytes), base64Of(bytes)))
            return 15;
        if (makeStoreUser(unmakeable))
            return 12;
        return threadFsIdentity() == std::pair<long, long>{0, 0} ? 0 : 16;
    });
    EXPECT_EQ(child, 0);
    QDirIterator it(mountPoint, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        EXPECT_NE(QFileInfo(it.next()).ownerId(), desktop.uid()) << it.filePath().toStdString();
    EXPECT_EQ(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString(),
              "lost+found")
        << "nothing on the share, as the desktop user or anyone";
    const QByteArray log = logText().mid(logged);
    EXPECT_TRUE(log.contains("Cannot create the account " + unmakeable.toUtf8() + ": ")) << log.toStdString();
    EXPECT_TRUE(log.contains("The mounted share is not used: its account " + unmakeable.toUtf8() +
                             " cannot be made or taken on"))
        << log.toStdString();
    EXPECT_TRUE(passwdEntry(unmakeable).isEmpty());
}
