/*
 * Turns errno values into the system's error numbers and keeps the latest one for each thread, so
 * an error set on one thread is not seen from another.
 */
#include "platform/SystemError.h"

#include <cerrno>

namespace platform {

namespace {
thread_local int tLastError = ErrorSuccess;
}

int errorFromErrno(int errnoValue)
{
    switch (errnoValue) {
    case 0: return ErrorSuccess;
    case ENOENT: return ErrorFileNotFound;
    case ENOTDIR: return ErrorPathNotFound;
    case EACCES:
    case EPERM: return ErrorAccessDenied;
    case ETXTBSY:
    case EBUSY: return ErrorSharingViolation;
    case EINVAL: return ErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return ErrorDiskFull;
    case EEXIST: return ErrorAlreadyExists;
    case ECONNREFUSED: return ErrorConnectionRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT: return ErrorBadNetPath;
    // EIO, 5 on Linux, becomes 0x20000005 and so stays apart from ErrorAccessDenied, which is also
    // 5.
    default: return 0x20000000 | errnoValue;
    }
}

void setLastError(int code) { tLastError = code; }

int lastError() { return tLastError; }

int setLastErrorFromErrno()
{
    const int code = errorFromErrno(errno);
    tLastError = code;
    return code;
}

}  // namespace platform
