/*
 * Starts a program with two pipes and collects what it prints in output_. Reading goes through
 * readSome, which waits a limited time, appends at most one buffer and closes the pipe when the
 * output ends; readUntil and finish repeat it against a deadline. pid_ is above 0 only while a
 * child is still to be reaped, and a descriptor of -1 means closed, so kill() can run at any point
 * and the destructor relies on it. A child that reads its input to the end needs closeInput()
 * before finish(), which closes the input only after the child has ended.
 */
#include "tests/support/SpawnedProcess.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SpawnedProcess::~SpawnedProcess()
{
    kill();
}

bool SpawnedProcess::start(const QString& program, const QStringList& arguments)
{
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of other programs the test starts. A stray copy of the
    // write end would keep the child from seeing the end of its input. The dup2 copies made below
    // don't carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        words.push_back(QFile::encodeName(argument));
    // argv points into the arrays held by words, so words must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent gives up the child's ends: while it held out[1] itself, the output would never
    // end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    pid_ = pid;
    input_ = in[1];
    outputFd_ = out[0];
    return true;
}

bool SpawnedProcess::write(const QByteArray& bytes)
{
    // A child that has gone makes the write fail instead of ending the test.
    static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    qsizetype done = 0;
    while (input_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(input_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0)
            return false;
        done += n;
    }
    return done == bytes.size();
}

void SpawnedProcess::closeInput()
{
    closeFd(input_);
}

bool SpawnedProcess::readSome(int timeoutMs)
{
    if (outputFd_ < 0)
        return false;
    pollfd fd{outputFd_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
    if (n <= 0) {
        closeFd(outputFd_);
        return false;
    }
    output_.append(buffer, n);
    return true;
}

bool SpawnedProcess::readUntil(const QByteArray& token, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!output_.contains(token)) {
        // False means time up or output ended; the last look covers a token that came with the
        // final bytes.
        if (!readSome(remainingMs(deadline)))
            return output_.contains(token);
    }
    return true;
}

bool SpawnedProcess::finish(int timeoutMs)
{
    if (pid_ <= 0)
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // Reaped by its own end, not by the end of the output: a program it left
    // behind may hold the pipe open.
    for (;;) {
        // Reading while waiting keeps the pipe from filling up, which would block the child in its
        // write. Waits are 10 ms at most, so its exit is noticed soon.
        if (outputFd_ >= 0)
            readSome(std::min(remainingMs(deadline), 10));
        else
            ::usleep(1000);
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        if (done < 0 || remainingMs(deadline) == 0) {
            kill();
            return false;
        }
    }
    // Already reaped, so a later kill() must not signal this number, which the system may give to
    // another process.
    pid_ = -1;
    // Takes what the child wrote just before it ended, without waiting for more.
    while (readSome(0)) {
    }
    closeInput();
    closeFd(outputFd_);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SpawnedProcess::kill()
{
    closeInput();
    closeFd(outputFd_);
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void SpawnedProcess::closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
