#pragma once

#include <QStringList>

// The program entry of MorluxSvc: "-d" alone runs the engine in the console;
// anything else goes to the service framework. Returns the exit code.
int serviceMain(const QStringList& arguments);
