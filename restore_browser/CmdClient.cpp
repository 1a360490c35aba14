/*
 * Sends four-byte commands to the service, either one at a time or as a pause held for the life of
 * a guard object.
 */
#include "restore_browser/CmdClient.h"

#include "foundation/CommandPipe.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "platform/CommandSocket.h"
#include "platform/SystemError.h"

#include <QByteArray>

#include <sched.h>

namespace {

bool reportSent(int error)
{
    if (error != 0) {
        ServiceLog::instance().write(QStringLiteral("Failed to create pipe, caannot send cmd to service:") +
                                     numberText(platform::errorFromErrno(error)));
        return false;
    }
    ::sched_yield();
    return true;
}

}  // namespace

QByteArray commandMessage(int32_t command)
{
    QByteArray message(4, '\0');
    const auto value = static_cast<uint32_t>(command);
    // Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        message[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return message;
}

bool CmdClient::send(int32_t command)
{
    return reportSent(platform::sendCommandMessage(commandPipePath().toStdString(), commandMessage(command)));
}

PauseGuard::PauseGuard()
{
    int error = connection_.connect(commandPipePath().toStdString());
    if (error == 0)
        error = connection_.send(commandMessage(PipePauseWhileConnected));
    // After a failure the connection is closed, so the destructor sends no PipeResume. The
    // constructor does not report this to its caller.
    if (!reportSent(error))
        connection_.close();
}

PauseGuard::~PauseGuard()
{
    // An exception leaving a destructor would end the process.
    try {
        if (connection_.connected())
            connection_.send(commandMessage(PipeResume));
    } catch (...) {
    }
}
