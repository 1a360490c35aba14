#pragma once

#include <QString>

// The folders of a home folder whose content programs make again by
// themselves: the caches, the thumbnails and the trash of a desktop user.
// Names are compared as they are spelled on disk (case-sensitive), and only
// what lies inside such a folder counts, never the folder itself nor a file
// that merely bears its name.
//
// pathInHomes is a path below the folder that holds the home folders, its
// first name being the home folder: "bob/.cache/thumbnails/x.png".
bool isInHomeCacheFolder(const QString& pathInHomes);
