#pragma once

#include "shellkit/ShellSite.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <mutex>

// The desktop host's site. The module may call it from the thread that runs
// a command: message boxes and progress windows are shown on the
// user-interface thread, navigation and change notices are queued to the
// window. A copied selection goes to the folder the window chose for the
// command, or else to the clipboard as temporary copies (text/uri-list).
class DesktopSite : public QObject, public platform::IShellSite {
    Q_OBJECT

public:
    explicit DesktopSite(QWidget* window);

    platform::WindowHandle ownerWindow() override;
    void browseInto(CNSEFolder& folder) override;
    void refreshView(CNSEFolder& folder) override;
    void notifyChange(platform::ChangeEvent event, const QByteArray& idList) override;
    void showMessageBox(const platform::MessageBoxView& view, platform::IMessageBoxController& controller) override;
    std::unique_ptr<platform::IProgressDialog> createProgressDialog() override;
    bool openWithDefaultApplication(const QString& path) override;
    QString typeNameOf(const QString& path) override;
    platform::IconLocation iconOf(const QString& path) override;
    bool setClipboard(std::shared_ptr<platform::DataObject> data) override;

    // The next copy goes to this folder instead of the clipboard (once).
    void copyNextTo(const QString& folder);
    // The names the last copy to a folder could not write, each with its
    // reason (when known) on an indented line below it.
    QStringList lastCopyFailures() const;
    // Where the temporary copies of the clipboard are made: in the runtime
    // folder when it is this process's own (as root, root's own), else in a
    // folder made fresh for the process; empty when neither can be had.
    static QString clipboardFolderBase();

signals:
    // Queued to the window's thread; the folder is held by the receiver.
    void browseRequested(const QByteArray& absoluteIdList);
    void changed(const QByteArray& absoluteIdList);

private:
    bool copyToFolder(const platform::DataObject& data, const QString& folder);
    bool copyToClipboard(const platform::DataObject& data);

    QPointer<QWidget> window_;
    mutable std::mutex mutex_;
    QString copyTarget_;
    QStringList copyFailures_;
    QString clipboardFolder_;
};
