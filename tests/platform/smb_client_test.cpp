// The SMB client against a real smbd on loopback, and the two location forms.

#include "platform/SmbClient.h"
#include "platform/SystemError.h"
#include "tests/support/SmbServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

using platform::SmbCredentials;
using platform::SmbLocation;
using platform::SmbSession;

TEST(SmbLocationTest, ParsesBothFormsAndRefusesWhatIsNotOne)
{
    struct Case {
        const char* text;
        bool ok;
        const char* server;
        int port;
        const char* share;
        const char* folder;
    };
    const Case cases[] = {
        {"smb://nas/backup", true, "nas", 0, "backup", ""},
        {"SMB://nas.lan:4445/backup/office/pcs/", true, "nas.lan", 4445, "backup", "office/pcs"},
        {"\\\\nas\\backup\\office", true, "nas", 0, "backup", "office"},
        {"\\\\10.0.0.5\\backup\\", true, "10.0.0.5", 0, "backup", ""},
        {"smb://user:secret@nas/backup", false, "", 0, "", ""},
        {"smb://dom;user@nas/backup", false, "", 0, "", ""},
        {"smb://nas", false, "", 0, "", ""},
        {"smb://nas:0/backup", false, "", 0, "", ""},
        {"smb://nas:99999/backup", false, "", 0, "", ""},
        {"smb://nas/backup/../etc", false, "", 0, "", ""},
        {"smb://nas/backup//x", false, "", 0, "", ""},
        {"\\\\nas:4445\\backup", false, "", 0, "", ""},
        {"/mnt/nas", false, "", 0, "", ""},
        {"smb://n a s/backup", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto location = platform::parseSmbLocation(c.text, &error);
        ASSERT_EQ(location.has_value(), c.ok) << c.text << " " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            // The refusal never repeats what may be a secret.
            EXPECT_EQ(error.find("secret"), std::string::npos);
            continue;
        }
        EXPECT_EQ(location->server, c.server) << c.text;
        EXPECT_EQ(location->port, c.port) << c.text;
        EXPECT_EQ(location->share, c.share) << c.text;
        EXPECT_EQ(location->folder, c.folder) << c.text;
    }
    EXPECT_TRUE(platform::isSmbLocationText("\\\\nas\\x"));
    EXPECT_TRUE(platform::isSmbLocationText("smb://nas/x"));
    EXPECT_FALSE(platform::isSmbLocationText("/mnt/nas"));
}

class SmbSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new SmbServer; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override { SKIP_UNLESS_SMB(*server); }

    static SmbLocation location(const QString& folder = {})
    {
        std::string error;
        return *platform::parseSmbLocation(server->url(folder).toStdString(), &error);
    }
    static SmbCredentials credentials(const QString& password = {})
    {
        return SmbCredentials{server->user().toStdString(),
                              (password.isEmpty() ? server->password() : password).toStdString(), {}};
    }

    static SmbServer* server;
};

SmbServer* SmbSessionTest::server = nullptr;

TEST_F(SmbSessionTest, FilesAndFoldersRoundTripThroughTheShare)
{
    ASSERT_TRUE(QDir().mkpath(server->sharePath() + "/base"));
    ::chown((server->sharePath() + "/base").toLocal8Bit().constData(), server->uid(), static_cast<gid_t>(-1));
    SmbSession session(location("base"), credentials());
    ASSERT_TRUE(session.connect()) << platform::lastError();

    ASSERT_TRUE(session.makeFolder("a", 0750));
    EXPECT_FALSE(session.makeFolder("a", 0750));
    EXPECT_EQ(errno, EEXIST);
    const std::string bytes(200000, 'x');
    {
        platform::SmbFile file = session.open("a/new.tmp", O_WRONLY | O_CREAT | O_EXCL);
        ASSERT_TRUE(file.valid());
        ASSERT_TRUE(file.writeAll(bytes.data(), bytes.size()));
        ASSERT_TRUE(file.close());
    }
    EXPECT_FALSE(session.open("a/new.tmp", O_WRONLY | O_CREAT | O_EXCL).valid()) << "O_EXCL holds";
    {
        platform::SmbFile file = session.open("a/old", O_WRONLY | O_CREAT | O_EXCL);
        ASSERT_TRUE(file.writeAll("old", 3));
    }
    ASSERT_TRUE(session.rename("a/new.tmp", "a/old")) << "a rename replaces the old file";
    const auto status = session.stat("a/old");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->st_size, static_cast<off_t>(bytes.size()));
    EXPECT_FALSE(session.stat("a/new.tmp").has_value());
    EXPECT_TRUE(S_ISDIR(session.stat("a")->st_mode));

    std::string read;
    {
        platform::SmbFile file = session.open("a/old", O_RDONLY);
        ASSERT_TRUE(file.valid());
        char buffer[65536];
        for (int64_t n; (n = file.read(buffer, sizeof buffer)) > 0;)
            read.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(read, bytes);
    // What the server keeps is what was sent.
    QFile local(server->sharePath() + "/base/a/old");
    ASSERT_TRUE(local.open(QIODevice::ReadOnly));
    EXPECT_EQ(local.readAll().toStdString(), bytes);

    const auto entries = session.list("a");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().name, "old");
    EXPECT_FALSE(entries->front().isFolder);
    EXPECT_FALSE(session.removeFolder("a")) << "not empty";
    EXPECT_TRUE(session.removeFile("a/old"));
    EXPECT_FALSE(session.removeFile("a/old"));
    EXPECT_EQ(platform::lastError(), platform::ErrorFileNotFound);
    EXPECT_TRUE(session.removeFolder("a"));
    EXPECT_FALSE(session.list("a").has_value());
}

TEST_F(SmbSessionTest, AWrongPasswordIsALogonFailure)
{
    SmbSession session(location(), credentials("not the password"));
    EXPECT_FALSE(session.connect());
    EXPECT_EQ(platform::lastError(), platform::ErrorAccessDenied);
    SmbSession unknown(location(), SmbCredentials{"nosuchuser" + std::to_string(::getpid()), "x", {}});
    EXPECT_FALSE(unknown.connect());
}

TEST_F(SmbSessionTest, AStoppedServerIsRefusedAndAStartedOneReachedByANewSession)
{
    ASSERT_TRUE(server->stop());
    SmbSession down(location(), credentials());
    EXPECT_FALSE(down.connect());
    EXPECT_EQ(platform::lastError(), platform::ErrorConnectionRefused);
    ASSERT_TRUE(server->start());
    SmbSession up(location(), credentials());
    EXPECT_TRUE(up.connect()) << platform::lastError();
}
