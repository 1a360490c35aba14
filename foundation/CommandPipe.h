#pragma once

#include <QString>

#include <cstdint>

// The service's command socket: one 4-byte little-endian command per
// connection, no reply. Root and members of the administrators group may send.
enum PipeCommand : int32_t {
    PipePause = 1,
    PipeResume = 2,
    PipeFastMode = 3,
    PipeSlowMode = 4,
};

// <root>/run/tarvik/TarvikPipe
QString commandPipePath();
