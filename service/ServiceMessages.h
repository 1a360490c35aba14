#pragma once

#include <QString>

// The texts the service framework prints and writes to the event log, and
// the error numbers of the service manager's own failures (the same
// numbering as platform/SystemError.h).

namespace serviceerror {
inline constexpr int kInvalidParameter = 87;
inline constexpr int kRequestTimeout = 1053;
inline constexpr int kAlreadyRunning = 1056;
inline constexpr int kDoesNotExist = 1060;
inline constexpr int kNotActive = 1062;
inline constexpr int kNotStartedByManager = 1063;
inline constexpr int kStartFailed = 1067;
inline constexpr int kManagerCommandFailed = 1079;
inline constexpr int kTimeout = 1460;
}  // namespace serviceerror

enum ServiceMessageId {
    MsgInstallOpenManager = 1,
    MsgInstallLock = 2,
    MsgInstallCreate = 3,
    MsgInstallEventSource = 4,
    MsgUninstallOpenManager = 5,
    MsgUninstallOpenService = 6,
    MsgUninstallWaitForStop = 7,
    MsgUninstallDelete = 8,
    MsgUninstallEventSource = 9,
    MsgStartAction = 10,
    MsgStopAction = 11,
    MsgContinueAction = 12,
    MsgPauseAction = 13,
    MsgErrorAndText = 15,
    MsgUninstallStop = 16,
    MsgStatusOpenManager = 17,
    MsgStatusOpenService = 18,
    MsgStatusStart = 19,
    MsgStatusContinue = 20,
    MsgStatusPause = 21,
    MsgStatusStop = 22,
    MsgStatusWait = 23,
    MsgStatusQuery = 24,
};

QString serviceMessageText(int id);

// What an error number means; empty when it has no text.
QString systemErrorText(int error);

// "<number>, <text>" (the text: detail when given, else the error's own).
QString errorAndText(int error, const QString& detail = QString());

// A message with %1 filled by errorAndText: the text shown to the user.
QString formatError(int messageId, int error, const QString& detail = QString());

// The process exit code for an error number: 0 only for success, never 0
// for a failure whose number does not fit in 8 bits.
int exitCodeOf(int error);
