// What the process does when signalled: SIGHUP reloads, SIGINT and SIGTERM stop.
#pragma once

#include <functional>

namespace talvorin {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread, and so in every thread started
// after it. Call it before any other thread starts.
void block_signals();

struct SignalActions {
    std::function<void()> reload;       // SIGHUP
    std::function<void()> before_exit;  // SIGINT, SIGTERM; then the signal's default action
};

// Takes the blocked signals on one thread of its own and runs their actions there, so that
// the work done for them is not restricted to async-signal-safe calls.
void handle_signals(SignalActions actions);

}  // namespace talvorin
