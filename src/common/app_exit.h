#pragma once

#include <functional>

/// Ends the program with `status`. Goes through a replaceable handler so tests can observe the
/// request instead of the test process ending.
void appExit(int status);

/// Replaces the exit handler; an empty function restores the default (quit the event loop and
/// return `status` from main).
void setAppExitHandler(std::function<void(int)> handler);
