/*
 * Builds the folder menu and carries out the chosen entry. The selection decides the menu: with
 * paths it holds the add and options entries, and without any the options, settings and About
 * entries. An entry comes back as its verb text, which is compared with the same constants that
 * built the menu. Adding a folder repeats the refusal test, then goes through the options
 * database. Results are shown through the host's site, or written to the log when no window can be
 * shown.
 */
#include "context_menu/CMorluxCtxMenuExt.h"

#include "catalog/OptionsDatabase.h"
#include "context_menu/CtxMenuTexts.h"
#include "context_menu/ProtectedFolderRows.h"
#include "context_menu/ProtectionTarget.h"
#include "foundation/Administrators.h"
#include "foundation/SiblingPrograms.h"
#include "foundation/ServiceLog.h"
#include "shellkit/ContextMenuRegistration.h"
#include "tray/AboutDialog.h"

#include <QApplication>
#include <QDir>

using namespace platform;

namespace {

QString text(const char* latin1) { return QString::fromLatin1(latin1); }

// Windows need a widget application; without one the command is logged only.
bool canShowWindows() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

}  // namespace

// The log's name is passed here, before a method of this object can write to it; the other calls
// in this code give no name.
CMorluxCtxMenuExt::CMorluxCtxMenuExt() { ServiceLog::instance(text(ctxtext::kLogName)); }

void CMorluxCtxMenuExt::BuildMenu(Menu& menu)
{
    try {
        // Users without administrator rights still see the entries, but all except About are
        // disabled.
        const bool admin = isUserAdmin();
        const QStringList& paths = selectedPaths();
        if (!paths.isEmpty()) {
            // One folder that cannot be protected hides the whole block, including the options
            // entry.
            if (!canOfferProtection(paths))
                return;
            menu.addSeparator();
            // The command takes a single folder, so selecting two or more leaves this entry
            // visible but disabled.
            menu.addItem(text(ctxtext::kAddVerb), text(ctxtext::kAddVerb), text(ctxtext::kAddHelp),
                         admin && paths.size() == 1);
            menu.addItem(text(ctxtext::kOptionsVerb), text(ctxtext::kOptionsVerb), text(ctxtext::kOptionsHelp), admin);
            menu.addSeparator();
            return;
        }
        menu.addSeparator();
        menu.addSeparator();
        menu.addItem(text(ctxtext::kOptionsVerb), text(ctxtext::kOptionsVerb), text(ctxtext::kOptionsHelp), admin);
        menu.addItem(text(ctxtext::kSettingsVerb), text(ctxtext::kSettingsVerb), text(ctxtext::kSettingsHelp), admin);
        menu.addSeparator();
        menu.addItem(text(ctxtext::kAboutVerb), text(ctxtext::kAboutVerb), text(ctxtext::kAboutHelp), true);
    } catch (...) {
        ServiceLog::instance().write(QStringLiteral("BuildMenu: unexpected failure"));
    }
}

// True means that the verb belongs to this extension, not that its action succeeded: a failed
// launch or a caught exception also gives true. Only an unknown verb gives false.
bool CMorluxCtxMenuExt::RunMenuCommand(const Menu::Entry& item)
{
    try {
        if (item.verb == QLatin1String(ctxtext::kSettingsVerb))
            launchProgram(ctxtext::kSetupProgram, item.verb);
        else if (item.verb == QLatin1String(ctxtext::kOptionsVerb))
            launchProgram(ctxtext::kOptionsProgram, item.verb);
        else if (item.verb == QLatin1String(ctxtext::kAddVerb))
            addToProtection();
        else if (item.verb == QLatin1String(ctxtext::kAboutVerb))
            showAbout();
        else
            return false;
        return true;
    } catch (...) {
        ServiceLog::instance().write(QStringLiteral("RunMenuCommand: unexpected failure"));
        return true;
    }
}

void CMorluxCtxMenuExt::DescribeRegistration(ContextMenuRegistration& registration)
{
    registration.handlerName = text(kRuntimeClassName);
    registration.targets = {classTarget(kBrowserRootClassId), text(kDirectoryTarget)};
}

void CMorluxCtxMenuExt::addToProtection()
{
    if (selectedPaths().isEmpty())
        return;
    // cleanPath drops trailing slashes and dot segments, so /data/a/../b/ becomes /data/b and the
    // later path comparisons see one spelling.
    const QString folder = QDir::cleanPath(selectedPaths().front());
    // The menu offers no entry for such a folder; a caller that runs the
    // command anyway is refused the same way, and nothing is written.
    const QString refusal = protectionRefusal(folder);
    if (!refusal.isEmpty()) {
        ServiceLog::instance().write(QStringLiteral("Not added to protection: %1: %2").arg(folder, refusal));
        showMessage(ctxtext::kAddFailed, folder, QMessageBox::Critical);
        return;
    }
    DbConnection connection;
    if (!openOptionsDb(connection, false))
        return;
    // This test comes before the write because the write would mark an existing row for another
    // full scan, and would add a needless row for a folder that a selected parent already covers.
    if (isAlreadyProtected(connection, folder))
        showMessage(ctxtext::kAlreadyProtected, folder, QMessageBox::Information);
    else if (addProtectedFolderWithRetry(connection, folder))
        showMessage(ctxtext::kAdded, folder, QMessageBox::Information);
    else
        showMessage(ctxtext::kAddFailed, folder, QMessageBox::Critical);
    connection.close();
}

void CMorluxCtxMenuExt::launchProgram(const char* program, const QString& verb)
{
    QString why;
    if (siblings::start(text(program), {}, &why))
        return;
    ServiceLog::instance().write(QStringLiteral("Launch failed: ") + why);
    showText(siblings::launchFailureText(verb, why), QMessageBox::Critical);
}

void CMorluxCtxMenuExt::showAbout()
{
    // Unlike the message functions, this has no log fallback: without a window or a site nothing
    // happens.
    if (!canShowWindows() || !site())
        return;
    AboutDialog dialog;
    site()->runModal(dialog);
}

void CMorluxCtxMenuExt::showMessage(const char* format, const QString& folder, QMessageBox::Icon icon)
{
    // For example, kAddFailed with /data/x gives: Failed to add "/data/x" to Tarvik protection.
    showText(text(format).replace(QLatin1String("%s"), folder), icon);
}

void CMorluxCtxMenuExt::showText(const QString& message, QMessageBox::Icon icon)
{
    // The site is tested as well as the application, since the box below is run through it.
    if (!canShowWindows() || !site()) {
        ServiceLog::instance().write(message);
        return;
    }
    QMessageBox box(icon, text(ctxtext::kMessageTitle), message, QMessageBox::Ok);
    site()->runModal(box);
}
