#pragma once

#include <QIcon>

// The program's icon, drawn at the sizes trays and title bars ask for.
QIcon trayIconImage();
