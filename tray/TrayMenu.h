#pragma once

#include <array>

// The icon's menu: item ids, texts and order, and when each item is enabled.
enum TrayCommand : int {
    CmdHideTrayIcon = 421,
    CmdAbout = 422,
    CmdFoldersAndOptions = 423,
    CmdSettings = 424,
    CmdPause = 425,
    CmdStatus = 426,
    CmdResume = 427,
    CmdFastMode = 428,
    CmdSlowMode = 429,
};

struct TrayMenuItem {
    int id;  // 0: a separator
    const char* text;
};

inline constexpr std::array<TrayMenuItem, 10> kTrayMenu = {{
    {CmdSettings, "Tarvik Settings"},
    {CmdFoldersAndOptions, "Folders and Options"},
    {0, ""},
    {CmdPause, "Pause Data Transfer"},
    {CmdResume, "Resume Data Transfer"},
    {CmdFastMode, "Fast Transfer Mode"},
    {CmdSlowMode, "Slow Transfer Mode"},
    {CmdStatus, "Tarvik Status"},
    {CmdAbout, "About Tarvik"},
    {CmdHideTrayIcon, "Hide Tray Icon"},
}};

// What decides the items' states when the menu opens.
struct TrayMenuState {
    bool administrator = false;  // may start the settings programs and send commands
    bool paused = false;         // PAUSE = 1
    bool slow = false;           // SLOW_MODE = 1
};

// The command socket is open to administrators only, so the transfer commands
// are offered to them alone, as are the two settings programs.
inline bool isTrayItemEnabled(int id, const TrayMenuState& s)
{
    switch (id) {
    case CmdSettings:
    case CmdFoldersAndOptions:
        return s.administrator;
    case CmdPause:
        return s.administrator && !s.paused;
    case CmdResume:
        return s.administrator && s.paused;
    case CmdFastMode:
        return s.administrator && s.slow;
    case CmdSlowMode:
        return s.administrator && !s.slow;
    default:
        return true;
    }
}
