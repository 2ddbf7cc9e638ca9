/*
 * Turns SIGHUP, SIGINT and SIGTERM into ordinary calls on a detached thread that loops in
 * `sigwait`. The signals must be blocked first, since an unblocked thread could take one before
 * the waiter does. A reload returns to the loop, while a stop ends the process.
 */
#include "signals.hpp"

#include <pthread.h>
#include <csignal>
#include <thread>

namespace talvorin {

namespace {

sigset_t handled() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void block_signals() {
    sigset_t set = handled();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void handle_signals(SignalActions actions) {
    std::thread([actions = std::move(actions)] {
        sigset_t set = handled();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGHUP) {
                if (actions.reload) actions.reload();
                continue;
            }
            if (actions.before_exit) actions.before_exit();
            // Default action first, then unblock, then raise: the process dies of the signal
            // itself, and its parent sees that in the wait status.
            std::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            return;
        }
    }).detach();
}

}  // namespace talvorin
