// Runs the fake model server by hand:
// `fake_model_server [PORT [CHUNKS [CHUNK_DELAY_MS [REPLY_BYTES]]]]` answers chat completions
// with a completion (its content REPLY_BYTES long when given), or with an SSE stream of CHUNKS
// content chunks (default 5), CHUNK_DELAY_MS apart (default 0), when the request asks for one;
// and the other protocols by path (/v1/messages and its count_tokens, /v1/responses,
// /v1/completions, /v1/embeddings) with their own reply and event shapes and usage.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_model_server.hpp"
#include "net/runtime.hpp"

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts

    // As the proxy does: a benchmark's 1 MiB bodies then reuse the heap rather than fresh
    // pages, whose faults would make this upstream's cost per request vary from run to run.
    talvorin::tune_allocator();
    int port = argc > 1 ? std::atoi(argv[1]) : 8081;
    int chunks = argc > 2 ? std::atoi(argv[2]) : 5;
    int delay_ms = argc > 3 ? std::atoi(argv[3]) : 0;
    long reply_bytes = argc > 4 ? std::atol(argv[4]) : 0;
    std::string content = reply_bytes > 0 ? std::string(static_cast<std::size_t>(reply_bytes), 'x')
                                          : std::string("hello from the fake model");
    talvorin::fake::FakeModelServer server(port);
    server.keep_received(false);
    server.reply_with([chunks, delay_ms, content](const talvorin::fake::Received& r) {
        if (auto other =
                talvorin::fake::protocol_reply(r, chunks, std::chrono::milliseconds(delay_ms))) {
            return std::move(*other);
        }
        if (!talvorin::fake::asks_for_stream(r.body)) {
            return talvorin::fake::Reply::completion(content, 12, 5);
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
