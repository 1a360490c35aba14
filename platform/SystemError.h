#pragma once

// The thread's last platform error, kept as the error numbers that the system
// prints in its log lines and branches on. Our platform wrappers set it from
// errno; nothing else in the code base maps errno values.
namespace platform {

enum SystemErrorCode : int {
    ErrorSuccess = 0,
    ErrorFileNotFound = 2,
    ErrorPathNotFound = 3,
    ErrorAccessDenied = 5,
    ErrorSharingViolation = 32,
    ErrorHandleEof = 38,
    ErrorBadNetPath = 53,
    ErrorInvalidParameter = 87,
    ErrorDiskFull = 112,
    ErrorAlreadyExists = 183,
    ErrorConnectionRefused = 1225,
    ErrorLogonFailure = 1326,
    ErrorJournalNotActive = 1179,
    ErrorJournalEntryDeleted = 1181,
};

// Maps an errno value to the system's error number; unknown values map to
// 0x20000000 | errno so that they never collide with the numbers above.
int errorFromErrno(int errnoValue);

void setLastError(int code);
int lastError();
// Sets the last error from the current errno and returns it.
int setLastErrorFromErrno();

}  // namespace platform
