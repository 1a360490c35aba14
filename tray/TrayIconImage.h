#pragma once

#include <QIcon>

// The product's icon, drawn at the sizes trays and title bars ask for: the
// tray's and the icon of every window of the window programs.
QIcon trayIconImage();
