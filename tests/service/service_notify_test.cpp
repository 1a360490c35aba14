#include "tests/service/ServiceTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <QFileInfo>
#include <gtest/gtest.h>

#include <memory>

using namespace servicetest;

namespace {

std::unique_ptr<QProcess> startAsSystemdWould(const TempMachineRoot& root, const QString& notifySocket)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", root.path());
    env.insert("NOTIFY_SOCKET", notifySocket);
    env.remove("MORLUX_SERVICE_MANAGER");
    process->setProcessEnvironment(env);
    process->start(MORLUX_SVC_PATH, {});
    process->waitForStarted(testsupport::kEventLimitMs);
    return process;
}

}  // namespace

// Started by systemd (Type=notify), the service says READY once its engine
// has started, STOPPING as soon as it is asked to stop, and its last word
// comes after the engine has ended. Its events go to the journal with their
// ids as fields.
TEST(ServiceNotify, ReadyAfterTheEngineStartedAndStoppingBeforeItEnds)
{
    TempMachineRoot root;
    DatagramListener notify;
    DatagramListener journal;
    ASSERT_TRUE(notify.bound() && journal.bound());
    writeSetting("SERVICE_MANAGER", "systemd");
    writeSetting("EVENT_LOG_SOCKET", journal.path());
    const QString log = root.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log");

    std::unique_ptr<QProcess> service = startAsSystemdWould(root, notify.path());
    QList<QByteArray> messages;
    while (true) {
        const auto message = notify.next(testsupport::kEventLimitMs);
        ASSERT_TRUE(message.has_value()) << "no READY; got " << messages.size() << " messages";
        messages << *message;
        if (message->contains("READY=1"))
            break;
    }
    // Ready means the engine runs: it has logged its start and opened its socket.
    EXPECT_TRUE(readFileBytes(log).contains(" Engine starting...\r\n"));
    EXPECT_TRUE(QFileInfo::exists(root.path("/run/tarvik/TarvikPipe")));
    EXPECT_EQ(messages.first(), "STATUS=Starting");
    EXPECT_TRUE(journal.waitFor("TARVIK_EVENT_ID=0x40000001", testsupport::kEventLimitMs));

    ::kill(static_cast<pid_t>(service->processId()), SIGTERM);
    const auto stopping = notify.next(testsupport::kEventLimitMs);
    ASSERT_TRUE(stopping.has_value());
    EXPECT_TRUE(stopping->contains("STOPPING=1")) << stopping->toStdString();
    QByteArray last;
    while (const auto message = notify.next(testsupport::kEventLimitMs)) {
        last = *message;
        if (last == "STATUS=Stopped")
            break;
    }
    EXPECT_EQ(last, "STATUS=Stopped");
    // The last word came after the engine had ended.
    EXPECT_TRUE(readFileBytes(log).endsWith(" Engine Exiting.....\r\n\r\n"));
    ASSERT_TRUE(service->waitForFinished(testsupport::kEventLimitMs));
    EXPECT_EQ(service->exitCode(), 0);
    EXPECT_FALSE(notify.next(200).has_value()) << "nothing after STATUS=Stopped";

    ASSERT_TRUE(journal.waitFor("TARVIK_EVENT_ID=0x40000003", testsupport::kEventLimitMs));
    QByteArray started;
    for (const QByteArray& entry : journal.received())
        if (entry.contains("TARVIK_EVENT_ID=0x40000001"))
            started = entry;
    EXPECT_TRUE(started.contains("MESSAGE=Morlux Tarvik Service started.\n")) << started.toStdString();
    EXPECT_TRUE(started.contains("PRIORITY=6\n"));
    EXPECT_TRUE(started.contains("SYSLOG_IDENTIFIER=MorluxSvc\n"));
}
