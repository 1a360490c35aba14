#include "restore_browser/CmdClient.h"

#include "foundation/CommandPipe.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "platform/CommandSocket.h"
#include "platform/SystemError.h"

#include <QByteArray>

#include <sched.h>

bool CmdClient::send(int32_t command)
{
    QByteArray message(4, '\0');
    const auto value = static_cast<uint32_t>(command);
    for (int i = 0; i < 4; ++i)
        message[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    const int error = platform::sendCommandMessage(commandPipePath().toStdString(), message);
    if (error != 0) {
        ServiceLog::instance().write(QStringLiteral("Failed to create pipe, caannot send cmd to service:") +
                                     numberText(platform::errorFromErrno(error)));
        return false;
    }
    ::sched_yield();
    return true;
}

PauseGuard::PauseGuard() { CmdClient().send(PipePause); }

PauseGuard::~PauseGuard()
{
    try {
        CmdClient().send(PipeResume);
    } catch (...) {
    }
}
