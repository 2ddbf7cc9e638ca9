// What the process does when asked to stop.
#pragma once

#include <functional>

namespace talvorin {

// SIGINT and SIGTERM are taken by one thread, which runs `before_exit` and then lets the
// signal's default action end the process. Call it before any other thread starts: the
// signals are blocked in the calling thread, and every later thread inherits the block.
void on_termination_signal(std::function<void()> before_exit);

}  // namespace talvorin
