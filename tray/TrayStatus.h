#pragma once

#include "foundation/state/EngineState.h"

#include <QString>

#include <cstdint>

// What the tray shows of the service: a heading, a status line, a progress
// detail and a StatusCode (StatusNone when no status applies). Everything
// here is text made from a statistics record and a few settings, gathered
// once per reading into StatusInputs, so the texts follow from plain values.

struct TrayStatus {
    QString heading;
    QString line;
    QString detail;
    int32_t code = StatusNone;
};

// Whether any protected folder is selected in the options database.
enum class FolderState { None, Some, Unknown };

// Whether the service runs, as its command socket tells.
enum class ServiceRunState { Running, Stopped, Unknown };

struct StatusInputs {
    StatusRecord record;
    bool storeConfigured = false;  // a store id is set
    ServiceRunState service = ServiceRunState::Running;
    QString startHint;             // how to start the service, when it is stopped
    int maxVersions = 5;
    bool paused = false;           // PAUSE = 1
    FolderState folders = FolderState::None;
    int64_t now = 0;               // seconds since 1970-01-01 UTC
};

inline constexpr const char* kBalloonTitle = "Tarvik Online Backup";
inline constexpr int kTooltipLimit = 127;

TrayStatus buildStatus(const StatusInputs& inputs);
// For a user the statistics file is closed to: says why nothing is shown.
TrayStatus rightsNeededStatus();
QString tooltipText(const TrayStatus& status);
// The status window's text: the line, and for copying the detail below it.
QString statusWindowText(const TrayStatus& status);

QString itemCountText(const StatusRecord& record);
QString progressLine(const StatusRecord& record, int64_t now);
QString formatSize1000(int64_t n);
QString formatSize1024(int64_t n);
QString rateText(int64_t bytesPerSecond);

// Reads the service's statistics file into record (replaced only when read).
StatsReadResult readTrayStats(StatusRecord& record);
// Reads the settings, the options database and the clock beside a record.
StatusInputs readStatusInputs(const StatusRecord& record);
// None for a missing options database or no selected folder; Unknown when
// the database exists but cannot be read.
FolderState hasProtectedFolders();
// Stopped when nothing accepts on the service's command socket (the service
// opens it as it starts and closes it as it ends).
ServiceRunState serviceState();
// The command that starts the service as it is installed here.
QString serviceStartHint();
