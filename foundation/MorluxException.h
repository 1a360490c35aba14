#pragma once

#include <QString>
#include <cstdint>

// The one exception type of every component: a message and a code (a system
// error number, a file-error code, or -1 when the thrower has none). It has no
// base class on purpose: handlers of the standard exceptions do not catch it.
class MorluxException {
public:
    MorluxException(const QString& message, int32_t code = -1) : message_(message), code(code) {}
    MorluxException(const MorluxException&) = default;
    MorluxException& operator=(const MorluxException&) = default;

    QString message() const { return message_; }

private:
    QString message_;

public:
    int32_t code;
};
