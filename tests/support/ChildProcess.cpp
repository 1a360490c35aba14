#include "tests/support/ChildProcess.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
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
