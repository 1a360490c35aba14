/*
 * Plays the desktop's side of a tray on a test's bus. start() exports the watcher and takes its
 * well-known name, tray programs register with it, and waitForItem() runs the event loop until
 * enough have done so. The names kept in watcher_.items are then passed to the other methods,
 * which read an item's properties and work its menu through blocking calls in call(). readLayout
 * turns the menu tree in a reply into a flat list.
 */
#include "tests/tray/TrayHost.h"

#include "tests/support/WaitUntil.h"
#include "tests/tray/DesktopSession.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>

#include <unistd.h>

namespace traytest {

namespace {

// A node holds an id, a property map and an array of children, each wrapped in a variant. Children
// are added right after their parent, so submenu entries appear in line with the rest; the root
// itself is left out.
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
        // The menu protocol leaves out properties that have their default value, so a missing
        // "enabled" means true.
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

}  // namespace

void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
{
    // An item may register with an object path only; the sender's bus name then tells where to
    // reach it.
    items << (service.startsWith('/') ? message.service() : service);
    emit StatusNotifierItemRegistered(items.last());
}

TrayHost::~TrayHost()
{
    if (connection_)
        QDBusConnection::disconnectFromBus(connection_->name());
}

bool TrayHost::start(const QString& busAddress)
{
    connection_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(busAddress, "tray-host-" + QString::number(::getpid())));
    // The object is exported before the name is taken, so a program that sees the name appear
    // finds the object there.
    return connection_->isConnected() &&
           connection_->registerObject("/StatusNotifierWatcher", &watcher_, QDBusConnection::ExportAllContents) &&
           connection_->registerService("org.kde.StatusNotifierWatcher");
}

bool TrayHost::waitForItem(int count)
{
    return waitFor([&] { return watcher_.items.size() >= count; }, testsupport::kEventLimitMs);
}

QDBusMessage TrayHost::call(const QString& service, const QString& path, const QString& interface,
                            const QString& method, const QVariantList& arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return connection_->call(message, QDBus::Block, testsupport::kEventLimitMs);
}

QVariant TrayHost::itemProperty(const QString& item, const QString& name)
{
    const QDBusMessage reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                    {"org.kde.StatusNotifierItem", name});
    // An error reply, such as for a property the item lacks, gives an invalid QVariant.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QString TrayHost::toolTip(const QString& item)
{
    const QDBusArgument arg = itemProperty(item, "ToolTip").value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    // The fields must be read in their order on the wire, so the icon name and the pictures are
    // read just to reach the title.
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

QList<MenuEntry> TrayHost::menu(const QString& item)
{
    const QString path = itemProperty(item, "Menu").value<QDBusObjectPath>().path();
    // Gives the program the chance to update its menu before it is read.
    call(item, path, "com.canonical.dbusmenu", "AboutToShow", {0});
    // Asks from the root (0), to full depth (-1), with all properties (an empty list). The reply
    // holds a revision number and then the layout.
    const QDBusMessage reply = call(item, path, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
    QList<MenuEntry> entries;
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
        readLayout(reply.arguments().at(1).value<QDBusArgument>(), entries, true);
    return entries;
}

// An enabled "Open", a separator and a disabled "Quit" give "+Open|-|xQuit", so a test can compare
// a whole menu as one string.
QString TrayHost::describe(const QList<MenuEntry>& entries)
{
    QStringList parts;
    for (const MenuEntry& e : entries)
        parts << (e.label == "-" ? e.label : (e.enabled ? "+" : "x") + e.label);
    return parts.join('|');
}

void TrayHost::click(const QString& item, const QString& label)
{
    const QString path = itemProperty(item, "Menu").value<QDBusObjectPath>().path();
    // The menu is read anew to get current ids. Each entry with this label gets the event, enabled
    // or not; without a match nothing is sent.
    for (const MenuEntry& e : menu(item))
        if (e.label == label)
            call(item, path, "com.canonical.dbusmenu", "Event",
                 {e.dbusId, QString("clicked"), QVariant::fromValue(QDBusVariant(0)),
                  uint(QDateTime::currentSecsSinceEpoch())});
}

}  // namespace traytest
