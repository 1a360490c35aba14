/*
 * Collects suggested folders from the home folders. For each home userDataFolders() reads the
 * start of user-dirs.dirs and lets userDirsOf() turn the text into one candidate for each kind. It
 * then drops the candidates that are empty, not a folder, outside that home or already listed.
 */
#include "options/UserFolders.h"

#include "foundation/PathHelpers.h"
#include "options/MorluxPathFilter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

struct Kind {
    const char* key;
    const char* usualName;
};

// The order here is the order of the folders in userDirsOf()'s result.
constexpr Kind kKinds[] = {
    {"XDG_DOCUMENTS_DIR", "Documents"},
    {"XDG_MUSIC_DIR", "Music"},
    {"XDG_VIDEOS_DIR", "Videos"},
    {"XDG_PICTURES_DIR", "Pictures"},
};

// One value of the file: "$HOME/..." or an absolute path; empty otherwise.
QString folderOf(const QString& home, const QString& value)
{
    // "$HOME" is five characters long, so mid(5) keeps the slash: with home /home/u, "$HOME/Docs"
    // becomes /home/u/Docs, and "$HOME" alone becomes /home/u.
    if (value.startsWith(QLatin1String("$HOME/")) || value == QLatin1String("$HOME"))
        return home + value.mid(5);
    if (value.startsWith('/'))
        return value;
    return {};
}

}  // namespace

QStringList userDirsOf(const QString& home, const QByteArray& userDirsText)
{
    // Takes only whole lines of the form XDG_MUSIC_DIR="..."; comment lines and values without
    // quotes do not match and are passed over.
    static const QRegularExpression line(QStringLiteral("^\\s*(XDG_[A-Z]+_DIR)=\"([^\"]*)\"\\s*$"));
    QHash<QString, QString> named;
    for (const QByteArray& raw : userDirsText.split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        // When a key occurs twice, the later line replaces the earlier one.
        if (m.hasMatch())
            named.insert(m.captured(1), folderOf(home, m.captured(2)));
    }
    QStringList folders;
    for (const Kind& kind : kKinds) {
        const QString key = QString::fromLatin1(kind.key);
        // The usual name stands in only for a missing key. A key with a relative value such as
        // "Docs" is present with an empty folder, which userDataFolders() skips.
        folders << (named.contains(key) ? named.value(key) : home + '/' + QString::fromLatin1(kind.usualName));
    }
    return folders;
}

QStringList userDataFolders(const QString& homesFolder)
{
    QStringList result;
    const QFileInfoList homes =
        QDir(homesFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : homes) {
        // Resolved like the candidates below, so that the comparison still holds when the home
        // folder is reached through a link.
        const QString home = resolvedFolder(entry.absoluteFilePath());
        QFile userDirs(home + "/.config/user-dirs.dirs");
        // At most 65536 bytes are read; a file that cannot be opened counts as empty text, which
        // gives the four usual names.
        const QByteArray text = userDirs.open(QIODevice::ReadOnly) ? userDirs.read(64 * 1024) : QByteArray();
        for (const QString& candidate : userDirsOf(home, text)) {
            if (candidate.isEmpty() || !QFileInfo(candidate).isDir())
                continue;
            const QString folder = resolvedFolder(candidate);
            // The test uses the resolved path, so a Music link that leads out of the home is
            // dropped, and so is a value naming the home itself. Two kinds that name one folder
            // give it once.
            if (folder != home && isUnderPath(home, folder) && !result.contains(folder))
                result << folder;
        }
    }
    return result;
}
