// Backup passes into an SMB share, against a real smbd on loopback, across
// a short outage of the server between passes.

#include "foundation/Settings.h"
#include "tests/engine/EnginePassFixture.h"
#include "tests/support/SmbServer.h"
// The log stays in one machine root for the whole run.
#include "tests/streams/StreamTestLog.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

class ShareOutagePassTest : public EnginePassFixture {
protected:
    // The store settings protect() wrote, pointed at the share instead.
    void storeOnShare(const SmbServer& server)
    {
        StoreSettings settings;
        settings.readStoreSettings();
        settings.nasHost = server.url("pass");
        settings.nasUser = server.user();
        settings.nasPassword = server.password();
        ASSERT_TRUE(writeStoreSettings(settings));
        writeNasLocalFolder(false);
    }

    // The file's latest version restores from the share to its bytes now.
    void expectStoredOnShare(const SmbServer& server, const QString& name)
    {
        const QString md5 = latestByPath().value(folder + "/" + name);
        ASSERT_FALSE(md5.isEmpty()) << "no version: " << name.toStdString();
        EXPECT_EQ(restoredContent(server.sharePath() + "/pass", md5), readFileBytes(folder + "/" + name))
            << name.toStdString();
    }
};

}  // namespace

// The pass during the outage finds the share gone before it stores anything;
// the first pass after the server is back reconnects and stores.
TEST_F(ShareOutagePassTest, TheFirstPassAfterTheShareIsBackStoresWhatChangedMeanwhile)
{
    SmbServer server;
    SKIP_UNLESS_SMB(server);
    write("before.txt", "stored before the outage");
    protect();
    storeOnShare(server);
    pass();
    expectStoredOnShare(server, "before.txt");

    ASSERT_TRUE(server.stop());
    write("during.txt", "changed while the share was away");
    pass();
    ASSERT_TRUE(server.start());
    pass();
    expectStoredOnShare(server, "during.txt");
}
