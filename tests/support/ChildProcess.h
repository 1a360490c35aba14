#pragma once

#include <functional>

// Runs body in a forked child and returns its exit code (body's result), or
// -1 when the child could not be made or did not exit normally. The child
// ends with _exit, so no destructor of the test program runs twice. A child
// still running after four minutes is killed, its stacks printed, and counts
// as -1.
int runInChild(const std::function<int()>& body);

// The same in two steps, so the parent can work while the child runs:
// startInChild returns the child's id (-1 when it could not be made),
// waitForChild its exit code as runInChild does.
int startInChild(const std::function<int()>& body);
int waitForChild(int pid);

// The same, with the child running as the unprivileged user and group nobody
// (65534, no supplementary groups). Needs root: returns -2 without it.
int runAsNobody(const std::function<int()>& body);

inline constexpr unsigned kNobodyId = 65534;
