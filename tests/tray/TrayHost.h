#pragma once

// The desktop's side of the tray protocol on a test's session bus: a
// StatusNotifierWatcher where tray icons register, and an item's exported
// menu read and clicked as a desktop's tray host does it.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace traytest {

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
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message);
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
};

struct MenuEntry {
    int dbusId = 0;
    QString label;  // "-" for a separator
    bool enabled = true;
};

class TrayHost {
public:
    ~TrayHost();

    // Connects to the bus and serves the watcher there; false when it cannot.
    bool start(const QString& busAddress);
    QDBusConnection& connection() { return *connection_; }
    const QStringList& items() const { return watcher_.items; }
    // Waits, with the event loop running, until count items registered.
    bool waitForItem(int count = 1);

    QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments);
    QVariant itemProperty(const QString& item, const QString& name);
    QString toolTip(const QString& item);
    // The menu as a host shows it: told that it opens, then read.
    QList<MenuEntry> menu(const QString& item);
    // "+enabled|xdisabled|-" for the entries in order.
    static QString describe(const QList<MenuEntry>& entries);
    void click(const QString& item, const QString& label);

private:
    StatusNotifierWatcher watcher_;
    std::unique_ptr<QDBusConnection> connection_;
};

}  // namespace traytest
