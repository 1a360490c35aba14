#pragma once

#include <QString>

// The data folder (<common application data>/Morlux/Tarvik/) and the folder
// above it, made when missing and given mode 0755, whatever the umask of the
// program that makes them: every user passes through them, and what lies
// inside (dbs/, logs/, tarvik.stats) keeps its own rights for the
// administrators group. A folder that exists is given that mode too when it
// belongs to this program's user, so one made closed by an earlier start is
// opened again; a folder of another user is left as it is. Every program
// that makes the data folder does so here. Returns 0 or the error number.
int makeDataFolderReachable(const QString& dataFolder);
