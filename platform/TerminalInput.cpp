/*
 * Hides what is typed at a terminal for as long as an object lives, and reads one line of limited
 * length from a descriptor.
 */
#include "platform/TerminalInput.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

TerminalEchoOff::TerminalEchoOff(int fd) : fd_(fd)
{
    if (::tcgetattr(fd_, &saved_) != 0)
        return;
    // Set only once saved_ is filled, so the destructor never writes back settings that were not
    // read.
    terminal_ = true;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Whatever was typed ahead was shown: it is dropped, not taken as the secret.
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0)
        return;
    termios now {};
    // tcsetattr succeeds when any one of the changes was made, so the echo flag is read back.
    hidden_ = ::tcgetattr(fd_, &now) == 0 && (now.c_lflag & ECHO) == 0;
}

TerminalEchoOff::~TerminalEchoOff()
{
    if (terminal_)
        ::tcsetattr(fd_, TCSANOW, &saved_);
}

int readInputLine(int fd, size_t maxBytes, std::string* line)
{
    line->clear();
    bool any = false;
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return any ? 0 : ENODATA;
        any = true;
        if (byte == '\n')
            return 0;
        // With maxBytes 3, "abc" and a newline pass, but a fourth byte gives E2BIG.
        if (line->size() == maxBytes)
            return E2BIG;
        line->push_back(byte);
    }
}

}  // namespace platform
