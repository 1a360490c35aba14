#pragma once

#include <QString>
#include <QStringList>

// The usual data folders of the machine's users, offered as suggestions on
// the folder page: for each home folder under the machine root's home folder
// (sorted without regard to case, hidden ones left out), the documents,
// music, videos and pictures folders that the user's
// ~/.config/user-dirs.dirs names (the usual names when it names none), in
// that order. Only existing folders inside the user's own home are given,
// as resolved paths, so a user's settings never point the program elsewhere.
QStringList userDataFolders(const QString& homesFolder);

// The folders one user-dirs.dirs text names for the four kinds, in order,
// as written there with $HOME replaced by home; a kind not named gives
// home + its usual name.
QStringList userDirsOf(const QString& home, const QByteArray& userDirsText);
