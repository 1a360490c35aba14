/*
 * Turns message ids and error numbers into the words and exit codes the service code reports. A
 * message id picks a template with a place for the error, and an error number gets a sentence of
 * its own. errorAndText joins number and sentence, and formatError puts the joined text into the
 * template. The only state is a constant table built once. exitCodeOf stands apart and squeezes an
 * error number into what a process can return.
 */
#include "service/ServiceMessages.h"

#include "platform/SystemError.h"

#include <QHash>

#include <cstring>

QString serviceMessageText(int id)
{
    // Built at the first call and only read afterwards; C++ makes that construction happen once
    // even when threads call together. An entry has to keep the places its callers fill: %1 for
    // formatError, %1 and %2 for MsgErrorAndText.
    static const QHash<int, QString> kTexts{
        {MsgInstallOpenManager, "CNTService::Install, Failed call to open SCM, Error:%1"},
        {MsgInstallLock, "CNTService::Install, Failed call to lock SCM, Error:%1"},
        {MsgInstallCreate, "CNTService::Install, Failed call to CreateService, Error:%1"},
        {MsgInstallEventSource, "CNTService::Install, Failed call to install service as an event log source, Error:%1"},
        {MsgUninstallOpenManager, "CNTService::Uninstall, Failed call to open SCM, Error:%1"},
        {MsgUninstallOpenService, "CNTService::Uninstall, Failed call to OpenService, Error:%1"},
        {MsgUninstallWaitForStop, "CNTService::Uninstall, Failed call to WaitForStop, Error:%1"},
        {MsgUninstallDelete, "CNTService::Uninstall, Failed call to DeleteService, Error:%1"},
        {MsgUninstallEventSource, "CNTService::Uninstall, Failed call to remove service as an event log source, Error:%1"},
        {MsgStartAction, "Failed to start the service, Error:%1"},
        {MsgStopAction, "Failed to stop the service, Error:%1"},
        {MsgContinueAction, "Failed to continue the service, Error:%1"},
        {MsgPauseAction, "Failed to pause the service, Error:%1"},
        {MsgErrorAndText, "%1, %2"},
        {MsgUninstallStop, "CNTService::Uninstall, Failed to stop service, Error:%1"},
        {MsgStatusOpenManager, "CNTService::SetServiceToStatus, Failed call to open SCM, Error:%1"},
        {MsgStatusOpenService, "CNTService::SetServiceToStatus, Failed call to OpenService, Error:%1"},
        {MsgStatusStart, "CNTService::SetServiceToStatus, Failed to start the service, Error:%1"},
        {MsgStatusContinue, "CNTService::SetServiceToStatus, Failed to continue the service, Error:%1"},
        {MsgStatusPause, "CNTService::SetServiceToStatus, Failed to pause the service, Error:%1"},
        {MsgStatusStop, "CNTService::SetServiceToStatus, Failed to stop the service, Error:%1"},
        {MsgStatusWait, "CNTService::SetServiceToStatus, Failed to wait for the service to change state, Error:%1"},
        {MsgStatusQuery, "CNTService::SetServiceToStatus, Failed to check the service status, Error:%1"},
    };
    // An id without an entry, such as 14, gives an empty string.
    return kTexts.value(id);
}

QString systemErrorText(int error)
{
    using namespace serviceerror;
    switch (error) {
    case platform::ErrorSuccess: return QStringLiteral("Done.");
    case platform::ErrorFileNotFound: return QStringLiteral("No such file or folder.");
    case platform::ErrorPathNotFound: return QStringLiteral("A part of the path is not a folder.");
    case platform::ErrorAccessDenied: return QStringLiteral("Permission denied.");
    case platform::ErrorSharingViolation: return QStringLiteral("The file is busy.");
    case platform::ErrorDiskFull: return QStringLiteral("No space left on the device.");
    case platform::ErrorAlreadyExists: return QStringLiteral("The file exists already.");
    case kInvalidParameter: return QStringLiteral("The parameter is not valid.");
    case kRequestTimeout: return QStringLiteral("The service did not answer the request in time.");
    case kAlreadyRunning: return QStringLiteral("The service is running already.");
    case kDoesNotExist: return QStringLiteral("The service is not installed.");
    case kNotActive: return QStringLiteral("The service is not running.");
    case kNotStartedByManager:
        return QStringLiteral("The program was not started by a service manager.");
    case kStartFailed: return QStringLiteral("The service ended before it started.");
    case kManagerCommandFailed: return QStringLiteral("The service manager refused the request.");
    case kTimeout: return QStringLiteral("The time-out expired.");
    default: break;
    }
    // Numbers with this bit set carry an errno in their low 16 bits: 0x2000000D becomes 13, the
    // number of EACCES. The full stop is added because strerror's text has none, unlike the
    // sentences above.
    if ((error & 0x20000000) != 0)
        return QString::fromLocal8Bit(std::strerror(error & 0xFFFF)) + '.';
    return {};
}

QString errorAndText(int error, const QString& detail)
{
    // The two-argument arg fills both places in one pass, so a %1 inside the manager's detail is
    // left as it is. An error without a text gives the number, a comma and nothing more.
    return serviceMessageText(MsgErrorAndText)
        .arg(QString::number(error), detail.isEmpty() ? systemErrorText(error) : detail);
}

QString formatError(int messageId, int error, const QString& detail)
{
    // With MsgStartAction and 1060 this gives "Failed to start the service, Error:1060, The
    // service is not installed."
    return serviceMessageText(messageId).arg(errorAndText(error, detail));
}

int exitCodeOf(int error)
{
    if (error == 0)
        return 0;
    // Only 8 bits are kept: 1053 is 0x41D and becomes 29, while 1024 would leave 0 and so becomes
    // 1.
    const int low = error & 0xFF;
    return low != 0 ? low : 1;
}
