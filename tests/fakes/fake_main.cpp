// Runs the fake model server by hand: `fake_model_server [port]` answers every POST with a
// chat completion, or with an SSE stream when the request asks for one.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakes/fake_model_server.hpp"

int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : 8081;
    talvorin::fake::FakeModelServer server(port);
    server.reply_with([](const talvorin::fake::Received& r) {
        bool stream = r.body.find("\"stream\":true") != std::string::npos;
        return stream ? talvorin::fake::Reply::sse(5, 12, 5)
                      : talvorin::fake::Reply::completion("hello from the fake model", 12, 5);
    });
    std::printf("fake model server on %s\n", server.url().c_str());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
