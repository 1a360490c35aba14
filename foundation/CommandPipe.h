#pragma once

#include <QString>

#include <cstdint>

// The service's command socket: 4-byte little-endian commands, no reply; one
// per connection or several on a connection kept open. Root and members of
// the administrators group may send. service/CmdServer.h tells the rules.
enum PipeCommand : int32_t {
    PipePause = 1,
    PipeResume = 2,
    PipeFastMode = 3,
    PipeSlowMode = 4,
    // A pause that lasts only while the sending connection stays open.
    PipePauseWhileConnected = 5,
};

// <root>/run/tarvik/TarvikPipe
QString commandPipePath();
