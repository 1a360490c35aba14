#pragma once

#include "shellkit/ShellTypes.h"

#include <QIcon>

#include <optional>

class QStyle;

// The icon an item asks for: a theme icon by name (the type's icon from the
// MIME database), falling back to the style's file, folder and drive icons.
QIcon iconForItem(const std::optional<platform::IconLocation>& location, bool folder, const QStyle* style);

// Picks an installed icon theme when the platform names none, so the type
// icons of the MIME database can be found.
void chooseIconTheme();
