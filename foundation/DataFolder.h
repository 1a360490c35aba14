#pragma once

#include <QString>

// The per-machine data folder: <machine root>/var/lib/Morlux/Tarvik/ (with the
// trailing separator). The common application-data folder <root>/var/lib is
// made when missing; the machine root itself must exist.
enum class DataFolderLookup {
    Logged,  // a failure is logged before it is thrown
    Silent,  // the log writer's own lookup: a failure is only thrown
};

// Throws MorluxException "SHGetFolderPath failed to get known Folder" (-1).
QString dataFolder(DataFolderLookup lookup = DataFolderLookup::Logged);
QString dataFolderPath();

// <machine root>/var/lib, the common application-data folder.
QString commonAppDataFolder();
