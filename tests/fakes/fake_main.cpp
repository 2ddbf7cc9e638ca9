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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_model_server.hpp"

// Whether a request body asks for a stream, however the client spaces its JSON.
bool asks_for_stream(const std::string& body) {
    auto at = body.find("\"stream\"");
    if (at == std::string::npos) return false;
    auto rest = body.find_first_not_of(" \t\r\n:", at + 8);
    return rest != std::string::npos && body.compare(rest, 4, "true") == 0;
}

namespace {

using talvorin::fake::Reply;

Reply json(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
}

Reply events(std::vector<std::string> list, int delay_ms) {
    Reply r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(list);
    r.delay_chunk = std::chrono::milliseconds(delay_ms);
    return r;
}

std::string event(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

// The other protocols' replies; nothing for chat.
std::optional<Reply> other_protocol(const talvorin::fake::Received& r, bool stream, int chunks,
                                    int delay_ms) {
    std::string_view path = r.target;
    path = path.substr(0, path.find('?'));
    if (path.ends_with("/messages/count_tokens")) return json(R"({"input_tokens":12})");
    if (path.ends_with("/messages")) {
        if (!stream) {
            return json(
                R"({"id":"msg_fake","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"hello from the fake model"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":5}})");
        }
        std::vector<std::string> list{
            event(
                "message_start",
                R"({"type":"message_start","message":{"id":"msg_fake","type":"message","role":"assistant","model":"fake","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})"),
            event(
                "content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")};
        for (int i = 0; i < chunks; ++i) {
            list.push_back(event(
                "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"tok)" +
                    std::to_string(i) + R"( "}})"));
        }
        list.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
        list.push_back(event(
            "message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":)" +
                std::to_string(chunks) + "}}"));
        list.push_back(event("message_stop", R"({"type":"message_stop"})"));
        return events(std::move(list), delay_ms);
    }
    if (path.ends_with("/responses")) {
        const std::string done =
            R"({"id":"resp_fake","object":"response","status":"completed","model":"fake","output":[{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hello from the fake model","annotations":[]}]}],"usage":{"input_tokens":12,"output_tokens":5,"total_tokens":17}})";
        if (!stream) return json(done);
        std::vector<std::string> list{event(
            "response.created",
            R"({"type":"response.created","response":{"id":"resp_fake","object":"response","status":"in_progress","output":[]}})")};
        for (int i = 0; i < chunks; ++i) {
            list.push_back(event(
                "response.output_text.delta",
                R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"tok)" +
                    std::to_string(i) + R"( "})"));
        }
        list.push_back(event("response.completed",
                             R"({"type":"response.completed","response":)" + done + "}"));
        return events(std::move(list), delay_ms);
    }
    if (path.ends_with("/completions") && !path.ends_with("/chat/completions")) {
        return json(
            R"({"id":"cmpl-fake","object":"text_completion","created":1700000000,"model":"fake","choices":[{"index":0,"text":"hello from the fake model","finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})");
    }
    if (path.ends_with("/embeddings")) {
        return json(
            R"({"object":"list","model":"fake","data":[{"object":"embedding","index":0,"embedding":[0.1,0.2,0.3]}],"usage":{"prompt_tokens":12,"total_tokens":12}})");
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts

    int port = argc > 1 ? std::atoi(argv[1]) : 8081;
    int chunks = argc > 2 ? std::atoi(argv[2]) : 5;
    int delay_ms = argc > 3 ? std::atoi(argv[3]) : 0;
    long reply_bytes = argc > 4 ? std::atol(argv[4]) : 0;
    std::string content = reply_bytes > 0 ? std::string(static_cast<std::size_t>(reply_bytes), 'x')
                                          : std::string("hello from the fake model");
    talvorin::fake::FakeModelServer server(port);
    server.reply_with([chunks, delay_ms, content](const talvorin::fake::Received& r) {
        if (auto other = other_protocol(r, asks_for_stream(r.body), chunks, delay_ms)) {
            return std::move(*other);
        }
        if (!asks_for_stream(r.body)) {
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
