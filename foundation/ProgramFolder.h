#pragma once

#include <QString>

// The folder of the module holding the calling code (the program or a shared
// library), with a trailing '/'; empty when the module path cannot be read.
QString exeFolder();

// The computer's host name; "NotIMplemenetd" when it cannot be read.
QString hostName();
