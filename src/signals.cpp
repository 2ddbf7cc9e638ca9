// Termination signals, taken synchronously by one thread so that the work done for them is
// not restricted to async-signal-safe calls.
#include "signals.hpp"

#include <pthread.h>
#include <csignal>
#include <thread>

namespace talvorin {

void on_termination_signal(std::function<void()> before_exit) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, before_exit = std::move(before_exit)] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        before_exit();
        std::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }).detach();
}

}  // namespace talvorin
