#pragma once

#include "platform/ProgramRun.h"

#include <string>
#include <vector>

// The classic service form for machines without systemd: an init script in
// <root>/etc/init.d that starts and stops the program through
// start-stop-daemon and its pid file, and the rc links that run it at boot.
namespace platform {

struct InitScript {
    std::string name;         // file name in init.d, and what it provides
    std::string description;
    std::vector<std::string> command;  // the program and its arguments
    EnvironmentList environment;
    std::string pidFile;
    int stopTimeoutSeconds = 60;
};

// One word in single quotes for /bin/sh ("'" becomes '\'').
std::string shellQuoted(const std::string& word);

std::string initScriptText(const InitScript& script);

// Start links in rc2.d to rc5.d and stop links in rc0.d, rc1.d and rc6.d
// below etcFolder, pointing at ../init.d/<name>. Returns 0 or the system's
// error number.
int addRunLevelLinks(const std::string& etcFolder, const std::string& name);
// Removes those links; links that are not there are no error.
void removeRunLevelLinks(const std::string& etcFolder, const std::string& name);
bool hasRunLevelLinks(const std::string& etcFolder, const std::string& name);

}  // namespace platform
