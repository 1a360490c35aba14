/*
 * Turns an item's icon request into a picture, trying the current icon theme first and ending at
 * the style's own icons. Lookups by name go through the theme that chooseIconTheme may have set.
 */
#include "restore_browser/desktop/ItemIcons.h"

#include <QDir>
#include <QStandardPaths>
#include <QStyle>

using namespace platform;

QIcon iconForItem(const std::optional<IconLocation>& location, bool folder, const QStyle* style)
{
    const QIcon fallback = style->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    if (!location)
        return fallback;
    if (location->kind == IconLocation::Kind::Theme) {
        // The drive icon is passed as the lookup's own fallback, so a theme without it still shows
        // a drive.
        if (location->location == QLatin1String("drive-harddisk"))
            return QIcon::fromTheme(location->location, style->standardIcon(QStyle::SP_DriveHDIcon));
        QIcon icon = QIcon::fromTheme(location->location);
        if (icon.isNull() && !folder) {
            // "text-x-csrc" has no icon of its own in most themes: "text-x-generic" has.
            const QString generic = location->location.section('-', 0, 0) + QStringLiteral("-x-generic");
            icon = QIcon::fromTheme(generic);
        }
        return icon.isNull() ? fallback : icon;
    }
    // A module's own folder picture: the theme's folder.
    return folder ? QIcon::fromTheme(QStringLiteral("folder"), fallback) : fallback;
}

void chooseIconTheme()
{
    // "hicolor" is the standard fallback theme, so it counts as no choice.
    if (!QIcon::themeName().isEmpty() && QIcon::themeName() != QLatin1String("hicolor"))
        return;
    // Folder order outranks theme order: breeze in the first folder beats Adwaita in the second.
    for (const QString& base : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        for (const char* theme : {"Adwaita", "breeze", "oxygen", "gnome"}) {
            if (QDir(base + QStringLiteral("/icons/") + theme).exists()) {
                QIcon::setThemeName(QString::fromLatin1(theme));
                return;
            }
        }
    }
}
