#pragma once

// The browser's two view options, per user (HKCU\SOFTWARE\MorluxTarvik,
// DWORD 1 means on; anything else is off).
bool readShowVersions();
bool readShowHidden();
void writeShowVersions(bool show);
void writeShowHidden(bool show);
