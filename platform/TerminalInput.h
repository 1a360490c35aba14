#pragma once

#include <string>

#include <termios.h>

// Reading a line someone types that nobody else may see: a secret given on
// standard input instead of on the command line, where every user of the
// machine can read it.
namespace platform {

// Turns a terminal's echo off for the life of the object and puts the
// terminal's settings back when it goes. On a descriptor that is not a
// terminal it does nothing.
class TerminalEchoOff {
public:
    explicit TerminalEchoOff(int fd);
    ~TerminalEchoOff();
    TerminalEchoOff(const TerminalEchoOff&) = delete;
    TerminalEchoOff& operator=(const TerminalEchoOff&) = delete;

    bool terminal() const { return terminal_; }
    // True when the descriptor is a terminal and its echo is now off.
    bool hidden() const { return hidden_; }

private:
    int fd_;
    bool terminal_ = false;
    bool hidden_ = false;
    termios saved_{};
};

// Reads one line from fd, byte by byte so nothing after it is taken, into
// *line without its newline; the input's end also ends the line. 0, or the
// error: ENODATA when the input ended before any byte, E2BIG when the line is
// longer than maxBytes, else the failed read's errno.
int readInputLine(int fd, size_t maxBytes, std::string* line);

}  // namespace platform
