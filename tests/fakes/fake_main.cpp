// Runs the fake model server by hand: `fake_model_server [PORT [CHUNKS [CHUNK_DELAY_MS]]]`
// answers every POST with a chat completion, or with an SSE stream of CHUNKS content chunks
// (default 5), CHUNK_DELAY_MS apart (default 0), when the request asks for a stream.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_model_server.hpp"

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts

    int port = argc > 1 ? std::atoi(argv[1]) : 8081;
    int chunks = argc > 2 ? std::atoi(argv[2]) : 5;
    int delay_ms = argc > 3 ? std::atoi(argv[3]) : 0;
    talvorin::fake::FakeModelServer server(port);
    server.reply_with([chunks, delay_ms](const talvorin::fake::Received& r) {
        if (r.body.find("\"stream\":true") == std::string::npos) {
            return talvorin::fake::Reply::completion("hello from the fake model", 12, 5);
        }
        auto reply = talvorin::fake::Reply::sse(chunks, 12, chunks);
        reply.delay_chunk = std::chrono::milliseconds(delay_ms);
        return reply;
    });
    std::printf("fake model server on %s\n", server.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
