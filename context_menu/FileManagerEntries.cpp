/*
 * Generates the text of four file manager entries and writes or removes them at fixed places below
 * the machine root. Each entry carries the host program's path, and the Dolphin and Nemo ones also
 * the verb as a command argument. Paths and verbs therefore pass through the escaping of the
 * target format, desktop file or Python, before they enter a template. Installed files keep the
 * verbs they were written with, so a changed verb text needs a new installation.
 */
#include "context_menu/FileManagerEntries.h"

#include "context_menu/CtxMenuTexts.h"
#include "platform/MachineRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

const char* const kDolphinMenu = "/usr/share/kio/servicemenus/morlux-tarvik.desktop";
const char* const kNemoAddAction = "/usr/share/nemo/actions/morlux-tarvik-add.nemo_action";
const char* const kNemoOptionsAction = "/usr/share/nemo/actions/morlux-tarvik-options.nemo_action";
const char* const kNautilusExtension = "/usr/share/nautilus-python/extensions/morlux_tarvik.py";

QString below(const char* path) { return QString::fromStdString(platform::systemPath(path)); }

QString verb(const char* text) { return QString::fromLatin1(text); }

// The %F is appended outside the escaping because the file manager must still see it as a field
// code and replace it with the selected paths. A plain host path /opt/h gives: /opt/h run "Add to
// Tarvik Protection" %F
QString execLine(const QString& hostPath, const char* verbText)
{
    return desktopExecArgument(hostPath) + " run " + desktopExecArgument(verb(verbText)) + " %F";
}

QString dolphinMenu(const QString& hostPath)
{
    // The file manager reads the actions and the types; the entry's own
    // name and command only make it a valid desktop file, hidden from menus.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tarvik\n"
                          "NoDisplay=true\n"
                          "Exec=%4\n"
                          "MimeType=inode/directory;\n"
                          "Actions=add;options;\n"
                          "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                          "X-KDE-Submenu=Tarvik\n"
                          "\n"
                          "[Desktop Action add]\n"
                          "Name=%1\n"
                          "Exec=%2\n"
                          "\n"
                          "[Desktop Action options]\n"
                          "Name=%3\n"
                          "Exec=%4\n")
        .arg(verb(ctxtext::kAddVerb), execLine(hostPath, ctxtext::kAddVerb), verb(ctxtext::kOptionsVerb),
             execLine(hostPath, ctxtext::kOptionsVerb));
}

// The selection is Nemo's own condition: "s" shows the action for exactly one selected item and
// "notnone" for one or more, which matches the add entry's limit to a single folder.
QString nemoAction(const QString& hostPath, const char* verbText, const char* help, const char* selection)
{
    // All four values go into one arg() call, which fills the places in a single pass. With
    // chained calls, a percent sign and digit inside a path could be taken for a place.
    return QStringLiteral("[Nemo Action]\n"
                          "Name=%1\n"
                          "Comment=%2\n"
                          "Exec=%3\n"
                          "Selection=%4\n"
                          "Extensions=dir;\n")
        .arg(verb(verbText), verb(help), execLine(hostPath, verbText), QString::fromLatin1(selection));
}

// Python string literal of a path or verb.
QString pythonText(const QString& text)
{
    QString quoted = text;
    // Backslashes must be doubled before quotes are escaped. In the other order, a"b would first
    // become a\"b and then a\\"b, where the quote ends the literal.
    quoted.replace('\\', QLatin1String("\\\\")).replace('"', QLatin1String("\\\""));
    return '"' + quoted + '"';
}

// Nautilus asks its extensions at every menu, so this one shows the
// extension's own menu for the selection: the host lists it.
QString nautilusExtension(const QString& hostPath)
{
    // The script expects the host's list command to print one entry per line as state, verb and
    // help text separated by tabs, and skips lines with another number of fields. An entry is
    // clickable only when its state is "enabled". It offers nothing if any selected item is not a
    // folder or has no local path, or if the host fails to start or takes over ten seconds. The
    // script's own %d survives arg(), which replaces only numbered places.
    return QStringLiteral(
               "# Shows the Tarvik entries that the context-menu extension offers for the\n"
               "# selected folders, grayed where it grays them, and runs the chosen one.\n"
               "import subprocess\n"
               "from gi.repository import GObject, Nautilus\n"
               "\n"
               "HOST = %1\n"
               "\n"
               "\n"
               "class TarvikMenu(GObject.GObject, Nautilus.MenuProvider):\n"
               "    def _run(self, item, verb, paths):\n"
               "        subprocess.Popen([HOST, 'run', verb] + paths)\n"
               "\n"
               "    def get_file_items(self, *args):\n"
               "        files = args[-1]\n"
               "        paths = [f.get_location().get_path() for f in files if f.is_directory()]\n"
               "        if not paths or len(paths) != len(files) or None in paths:\n"
               "            return []\n"
               "        try:\n"
               "            listed = subprocess.run([HOST, 'list'] + paths, capture_output=True, text=True, timeout=10)\n"
               "        except (OSError, subprocess.SubprocessError):\n"
               "            return []\n"
               "        items = []\n"
               "        for line in listed.stdout.splitlines():\n"
               "            fields = line.split('\\t')\n"
               "            if len(fields) != 3:\n"
               "                continue\n"
               "            state, verb, help_text = fields\n"
               "            item = Nautilus.MenuItem(name='TarvikMenu::%d' % len(items), label=verb, tip=help_text,\n"
               "                                     sensitive=state == 'enabled')\n"
               "            item.connect('activate', self._run, verb, paths)\n"
               "            items.append(item)\n"
               "        return items\n")
        .arg(pythonText(hostPath));
}

bool writeEntry(const QString& path, const QString& content)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    // QSaveFile writes to a temporary file and renames it on commit, so a reader sees the old
    // entry or the new one, and a failure leaves the old one in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Permissions are set before the commit, so the entry never appears under its final name
    // without them.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    // The result needs no check here: a failed write makes commit() return false.
    file.write(content.toUtf8());
    return file.commit();
}

}  // namespace

QString desktopExecArgument(const QString& argument)
{
    // The Exec field's reserved characters. The percent sign is not among them, as it is doubled
    // rather than quoted.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=");
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString value = argument;
    value.replace('%', QLatin1String("%%"));
    // Two layers of escaping apply in turn. The argument a$b is quoted as "a\$b", and the last
    // line doubles the backslash to "a\\$b". A literal backslash thus ends up as four.
    if (needsQuotes) {
        QString inner;
        for (const QChar c : value) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                inner += '\\';
            inner += c;
        }
        value = '"' + inner + '"';
    }
    // The key file's own escape of the backslash.
    return value.replace('\\', QLatin1String("\\\\"));
}

QStringList fileManagerEntryPaths()
{
    // Removal walks this list, while installation names the same paths itself; a new entry must be
    // added in both places.
    return {below(kDolphinMenu), below(kNemoAddAction), below(kNemoOptionsAction), below(kNautilusExtension)};
}

bool installFileManagerEntries(const QString& hostPath)
{
    bool written = writeEntry(below(kDolphinMenu), dolphinMenu(hostPath));
    // The write stands to the left of && so that it runs even when an earlier entry failed; the
    // other order would skip it.
    written = writeEntry(below(kNemoAddAction), nemoAction(hostPath, ctxtext::kAddVerb, ctxtext::kAddHelp, "s")) &&
              written;
    written = writeEntry(below(kNemoOptionsAction),
                         nemoAction(hostPath, ctxtext::kOptionsVerb, ctxtext::kOptionsHelp, "notnone")) &&
              written;
    return writeEntry(below(kNautilusExtension), nautilusExtension(hostPath)) && written;
}

// Results are ignored, so an entry that does not exist does not stop the removal of the others.
void removeFileManagerEntries()
{
    for (const QString& path : fileManagerEntryPaths())
        QFile::remove(path);
}
