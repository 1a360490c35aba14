#include "tests/support/ChildProcess.h"

#include <QProcess>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A forked child of a program with threads can block for ever on a lock
// another thread held at the fork. Such a child is ended after this long,
// with its stacks on standard error, so the test fails with a reason
// instead of holding the whole run until its time limit.
constexpr auto kChildDeadline = std::chrono::seconds(240);

void reportHungChild(int pid)
{
    std::fprintf(stderr, "child %d did not end within %lld s; its stacks:\n", pid,
                 static_cast<long long>(kChildDeadline.count()));
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start("gdb", {"-p", QString::number(pid), "-batch", "-ex", "thread apply all bt"});
    if (gdb.waitForFinished(60000))
        std::fprintf(stderr, "%s\n", gdb.readAll().constData());
    else
        std::fprintf(stderr, "(gdb could not be run)\n");
}

}  // namespace

int runInChild(const std::function<int()>& body)
{
    const int pid = startInChild(body);
    return pid < 0 ? -1 : waitForChild(pid);
}

int startInChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = 125;
        try {
            code = body();
        } catch (...) {
            code = 126;
        }
        ::_exit(code);
    }
    return pid;
}

int waitForChild(int pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        if (ended < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            reportHungChild(pid);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runAsNobody(const std::function<int()>& body)
{
    if (::geteuid() != 0)
        return -2;
    return runInChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
            ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0)
            return 124;
        return body();
    });
}
