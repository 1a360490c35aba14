#pragma once

#include <functional>

// The module calls its host from the thread that runs a command; windows
// live on the user-interface thread.
bool onGuiThread();
// Runs the function on the user-interface thread and waits for it (at once
// when called there).
void runOnGuiThread(const std::function<void()>& function);
