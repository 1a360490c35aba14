#pragma once

#include <QString>

// Values that are substituted into statement texts (table suffixes, md5
// texts) may come back from a database or a file; they pass these checks
// first, so that no such text can change what a statement does.

bool isValidVolid(const QString& volid);  // ^[0-9a-f_]{36}$
bool isValidMd5(const QString& md5);      // ^[0-9a-f]{32}$

// The value itself, or MorluxException "Invalid volume id: <text>" / "Invalid
// md5: <text>" (-1).
QString checkedVolid(const QString& volid);
QString checkedMd5(const QString& md5);

// A LIKE pattern that matches the text literally; use with "ESCAPE '\'".
QString escapeLike(const QString& text);
