// MorluxTray as users meet it: started with its launch argument on an X
// display with a session bus, its icon registered with a StatusNotifierWatcher
// of the test's own, and its menu driven through the icon's exported menu, as
// a desktop's tray host drives it, against a real running service.

#include "foundation/CommandPipe.h"
#include "foundation/Settings.h"
#include "tests/tray/DesktopSession.h"
#include "tests/tray/TrayTestSupport.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace traytest;

// The desktop's side of the tray protocol: items register here.
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredItems() const { return items; }

    QStringList items;

public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
    {
        items << (service.startsWith('/') ? message.service() : service);
        emit StatusNotifierItemRegistered(items.last());
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
};

// The desktop's notification service: the tray's balloons arrive here.
class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList received;  // "summary|body"

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
                const QVariantMap&, int)
    {
        received << summary + '|' + body;
        return uint(received.size());
    }
    QStringList GetCapabilities() { return {"body"}; }
    void CloseNotification(uint) {}
};

namespace {

struct MenuEntry {
    int dbusId = 0;
    QString label;  // "-" for a separator
    bool enabled = true;
};

void readLayout(const QDBusArgument& arg, QList<MenuEntry>& entries, bool isRoot)
{
    arg.beginStructure();
    int id = 0;
    QVariantMap properties;
    arg >> id >> properties;
    if (!isRoot) {
        MenuEntry entry;
        entry.dbusId = id;
        entry.label = properties.value("type").toString() == "separator" ? "-" : properties.value("label").toString();
        entry.enabled = properties.value("enabled", true).toBool();
        entries << entry;
    }
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        readLayout(child.variant().value<QDBusArgument>(), entries, false);
    }
    arg.endArray();
    arg.endStructure();
}

class TrayProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "dbus-daemon"})
            if (!hasProgram(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(display_.start()) << "Xvfb did not start";
        ASSERT_TRUE(bus_.start()) << "dbus-daemon did not start";
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.address(), "tray-test-" + QString::number(::getpid())));
        ASSERT_TRUE(connection_->isConnected());
        ASSERT_TRUE(connection_->registerObject("/StatusNotifierWatcher", &watcher_,
                                                QDBusConnection::ExportAllContents));
        ASSERT_TRUE(connection_->registerService("org.kde.StatusNotifierWatcher"));
        ::chmod(machine_.root.path().toLocal8Bit().constData(), 0755);
        ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
    }

    void TearDown() override
    {
        for (auto& process : processes_) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished(2000);
            }
        }
        processes_.clear();
        if (connection_)
            QDBusConnection::disconnectFromBus(connection_->name());
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MORLUX_ROOT", machine_.root.path());
        env.insert("DISPLAY", display_.name());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        return env;
    }

    QProcess* start(const QString& program, const QStringList& arguments, const QProcessEnvironment& env)
    {
        processes_.push_back(std::make_unique<QProcess>());
        QProcess* process = processes_.back().get();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, arguments);
        process->waitForStarted();
        return process;
    }

    QProcess* startTray(const QStringList& arguments = {"/5096318"}) { return start(MORLUX_TRAY_PATH, arguments, environment()); }

    // The real service in the console mode, on the same machine root.
    bool startService()
    {
        machine_.stopService();  // the real one takes its place
        start(MORLUX_SVC_PATH, {"-d"}, environment());
        return waitFor([] { return QFile::exists(commandPipePath()); }, 15000);
    }

    QString serviceLog() const
    {
        return QString::fromUtf8(readFileBytes(machine_.root.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log")));
    }

    bool waitForItem(int count = 1)
    {
        return waitFor([&] { return watcher_.items.size() >= count; }, 15000);
    }

    QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        return connection_->call(message, QDBus::Block, 5000);
    }

    QVariant itemProperty(const QString& item, const QString& name)
    {
        const QDBusMessage reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                        {"org.kde.StatusNotifierItem", name});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }

    QString toolTip(const QString& item)
    {
        const QDBusArgument arg = itemProperty(item, "ToolTip").value<QDBusArgument>();
        QString icon, title, text;
        arg.beginStructure();
        arg >> icon;
        arg.beginArray();
        while (!arg.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            arg.beginStructure();
            arg >> width >> height >> pixels;
            arg.endStructure();
        }
        arg.endArray();
        arg >> title >> text;
        arg.endStructure();
        return title;
    }

    // The menu as a host shows it: told that it opens, then read.
    QList<MenuEntry> menu(const QString& item)
    {
        const QString path = itemProperty(item, "Menu").value<QDBusObjectPath>().path();
        call(item, path, "com.canonical.dbusmenu", "AboutToShow", {0});
        const QDBusMessage reply = call(item, path, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        QList<MenuEntry> entries;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
            readLayout(reply.arguments().at(1).value<QDBusArgument>(), entries, true);
        return entries;
    }

    static QString describe(const QList<MenuEntry>& entries)
    {
        QStringList parts;
        for (const MenuEntry& e : entries)
            parts << (e.label == "-" ? e.label : (e.enabled ? "+" : "x") + e.label);
        return parts.join('|');
    }

    void click(const QString& item, const QString& label)
    {
        const QString path = itemProperty(item, "Menu").value<QDBusObjectPath>().path();
        for (const MenuEntry& e : menu(item))
            if (e.label == label)
                call(item, path, "com.canonical.dbusmenu", "Event",
                     {e.dbusId, QString("clicked"), QVariant::fromValue(QDBusVariant(0)),
                      uint(QDateTime::currentSecsSinceEpoch())});
    }

    TrayMachine machine_;
    QTemporaryDir runtime_;
    XDisplay display_;
    SessionBus bus_;
    StatusNotifierWatcher watcher_;
    std::unique_ptr<QDBusConnection> connection_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

}  // namespace

TEST_F(TrayProgram, RunsOnlyWithItsEightCharacterLaunchArgument)
{
    const QList<QStringList> refused = {{}, {"/509631"}, {"/50963180"}, {"/5096318", "x"}, {"/5096318 "}};
    for (const QStringList& arguments : refused) {
        QProcess* tray = startTray(arguments);
        ASSERT_TRUE(tray->waitForFinished(10000)) << arguments.join(' ').toStdString();
        EXPECT_EQ(tray->exitCode(), 2) << arguments.join(' ').toStdString();
    }
    EXPECT_TRUE(watcher_.items.isEmpty()) << "a refused start showed an icon";

    // Only the length counts.
    QProcess* tray = startTray({"abcdefgh"});
    EXPECT_TRUE(waitForItem());
    EXPECT_EQ(tray->state(), QProcess::Running);
}

TEST_F(TrayProgram, MenuCommandsReachTheRunningService)
{
    ASSERT_TRUE(startService()) << "the service's command socket did not appear";
    startTray();
    ASSERT_TRUE(waitForItem()) << "the icon did not register";
    const QString item = watcher_.items.first();
    EXPECT_EQ(itemProperty(item, "Status").toString(), "Active");
    EXPECT_TRUE(waitFor([&] { return toolTip(item).startsWith("Tarvik Online Backup\n"); }, 5000))
        << toolTip(item).toStdString();

    EXPECT_EQ(describe(menu(item)).toStdString(),
              "+Tarvik Settings|+Folders and Options|-|+Pause Data Transfer|xResume Data Transfer|"
              "xFast Transfer Mode|+Slow Transfer Mode|+Tarvik Status|+About Tarvik|+Hide Tray Icon");

    click(item, "Pause Data Transfer");
    ASSERT_TRUE(waitFor([&] { return serviceLog().contains("Pause command received"); }, 10000)) << "no pause";
    ASSERT_TRUE(waitFor([] { return readPause(); }, 5000));
    EXPECT_EQ(describe(menu(item)).toStdString(),
              "+Tarvik Settings|+Folders and Options|-|xPause Data Transfer|+Resume Data Transfer|"
              "xFast Transfer Mode|+Slow Transfer Mode|+Tarvik Status|+About Tarvik|+Hide Tray Icon");

    click(item, "Resume Data Transfer");
    ASSERT_TRUE(waitFor([&] { return serviceLog().contains("Resume command received"); }, 10000)) << "no resume";
    const QString log = serviceLog();
    EXPECT_LT(log.indexOf("Pause command received"), log.indexOf("Resume command received"));
    EXPECT_TRUE(waitFor([] { return !readPause(); }, 5000));

    // A second start ends at once with 0 and leaves the first one's icon.
    QProcess* second = startTray();
    ASSERT_TRUE(second->waitForFinished(10000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(watcher_.items.size(), 1);

    // "Hide Tray Icon" ends the program.
    QProcess* first = processes_[1].get();
    click(item, "Hide Tray Icon");
    EXPECT_TRUE(first->waitForFinished(10000));
    EXPECT_EQ(first->exitCode(), 0);
}

TEST_F(TrayProgram, AUserOutsideTheAdministratorsSeesTheCommandsDisabled)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the tray as another user needs root";
    if (!hasProgram("setpriv"))
        GTEST_SKIP() << "setpriv is not installed";
    TrayMachine::writeStats(StatusRecord());  // the service's file: root and the administrators group only
    QProcessEnvironment env = environment();
    env.remove("XDG_RUNTIME_DIR");
    env.insert("HOME", "/nonexistent");
    QProcess* tray = start("setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", "--", MORLUX_TRAY_PATH, "/5096318"},
                           env);
    ASSERT_TRUE(waitForItem()) << "the icon did not register";
    const QString item = watcher_.items.first();
    EXPECT_TRUE(waitFor([&] { return toolTip(item).contains("Status needs administrator rights"); }, 5000))
        << toolTip(item).toStdString();
    EXPECT_EQ(describe(menu(item)).toStdString(),
              "xTarvik Settings|xFolders and Options|-|xPause Data Transfer|xResume Data Transfer|"
              "xFast Transfer Mode|xSlow Transfer Mode|+Tarvik Status|+About Tarvik|+Hide Tray Icon");
    EXPECT_EQ(tray->state(), QProcess::Running);
}

// The store id key holds no store id: "Not Configured" comes as a balloon
// on the 30th tick of the timer, 15 seconds after the start.
TEST_F(TrayProgram, NotConfiguredComesAsABalloon)
{
    Notifications notifications;
    ASSERT_TRUE(connection_->registerObject("/org/freedesktop/Notifications", &notifications,
                                            QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(connection_->registerService("org.freedesktop.Notifications"));
    TrayMachine::removeStoreIdKey();
    RegistryKey key;
    ASSERT_EQ(key.openOrCreate(QString::fromLatin1(settings::kStoreIdKey)), 0);
    startTray();
    ASSERT_TRUE(waitForItem());
    EXPECT_TRUE(waitFor([&] { return toolTip(watcher_.items.first()) == "Tarvik Online Backup\nNot Configured"; }, 5000));
    ASSERT_TRUE(waitFor([&] { return !notifications.received.isEmpty(); }, 25000)) << "no balloon";
    EXPECT_EQ(notifications.received.first().toStdString(), "Tarvik Online Backup|Not Configured");
    EXPECT_EQ(notifications.received.size(), 1);
}

#include "tray_program_test.moc"
