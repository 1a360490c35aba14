#pragma once

#include <QString>

// Names and paths of a folder store:
//   <root>/.tarvik.data/                                   dataRoot
//   <root>/.tarvik.data/.<store id>.tarvik/                the store folder
//   <store folder>/<c1>/<c9>/<cL>/<object name>            one object
//   <root>/.tarvik.data/.<md5 of account key>.tarvik.sinfo/Tarvik.sinfo.<n>
// c1, c9 and cL are the first, ninth and last characters of the name.

// 32 lower-case hexadecimal digits: the form of object names, store ids and
// tokens. Only such names ever become file or folder names of a store.
bool isHexDigest(const QString& text);
inline bool isObjectName(const QString& name) { return isHexDigest(name); }

// rootPath followed by "/.tarvik.data/".
QString dataRoot(const QString& rootPath);
// "." + storeId + ".tarvik".
QString storeFolderName(const QString& storeId);
// True for storeFolderName of a valid store id.
bool isStoreFolderName(const QString& name);
// The folder of one object below the store folder (no separator at the end);
// the name must be an object name.
QString objectFolder(const QString& dataDir, const QString& name);

// The write-test file made and removed again by init.
inline constexpr const char* kWriteTestFileName = "tarvik.testdir";

// A file is written under a temporary name in the folder of its final name
// and renamed into place once it is complete. Temporary names are never
// object names, so nothing half written is ever taken for an object.
QString temporaryPathFor(const QString& finalPath);
bool isTemporaryName(const QString& fileName);
