// A scriptable fake model server on the proxy's own net layer: JSON replies, SSE streams,
// slow starts, mid-stream breaks and dropped connections, recording what it received.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace talvorin::fake {

struct Received {
    std::string method;
    std::string target;
    net::Headers headers;
    std::string body;

    const std::string* header(std::string_view name) const {
        return net::find_header(headers, name);
    }
};

struct Reply {
    int status = 200;
    net::Headers headers;  // sent after content-type
    std::string content_type = "application/json";
    std::string body;                 // the whole body when `chunks` is empty
    std::vector<std::string> chunks;  // a streamed body, one write per chunk
    std::chrono::milliseconds delay_head{0};
    std::chrono::milliseconds delay_first_chunk{0};  // after the head, before the first chunk
    std::chrono::milliseconds delay_chunk{0};
    bool break_after_chunks = false;  // end the body with a failure instead of its end
    bool drop = false;                // close the connection without answering

    // A chat completion with usage (or without, when both are negative).
    static Reply completion(std::string_view content, int prompt_tokens, int completion_tokens);
    // An SSE stream of `n` content chunks, a usage chunk and "data: [DONE]".
    static Reply sse(int n, int prompt_tokens, int completion_tokens);
};

// llama.cpp's server (build b4748) as recorded from a real one: its error body for `code`
// and `type` (`{"error":{"code":500,"message":…,"type":"server_error"}}`) and the replies
// built on it, with its content types.
std::string llama_error(int code, std::string_view message, std::string_view type);
// A 500 for a request it cannot serve ("tools param requires --jinja flag", "Cannot use tools
// with stream", "Only one completion choice is allowed").
Reply llama_refusal(std::string_view message);
// 503 {"error":{"code":503,"message":"Loading model","type":"unavailable_error"}}.
Reply llama_loading();
// A 200 stream refused by its only event, an `error:` line, then `data: [DONE]`.
Reply llama_error_stream(std::string_view message);
// Later builds: a 200 stream whose first event is `data: {"error":{…}}`.
Reply llama_data_error_stream(std::string_view message);
// "the request exceeds the available context size. try increasing the context size or
// enable context shift"
inline constexpr std::string_view kLlamaOverflow =
    "the request exceeds the available context size. try increasing the context size or enable "
    "context shift";

// 404 {"error":{"code":404,"message":"File Not Found","type":"not_found_error"}}, for a path
// it does not serve (/v1/messages and /v1/responses in build b4748, a GET of /tokenize).
Reply llama_not_found();

// What llama-server answers besides chat: /health, /props (`n_ctx` per slot and
// `total_slots`), /tokenize ({"tokens":[…]}: one token per byte of the decoded "content" by
// default, as its byte fallback does for text it has no pieces for, and the BOS first with
// "add_special": true), /v1/models, 404 for /v1/messages and /v1/responses; none for other
// paths.
struct LlamaShape {
    int n_ctx = 2048;
    int total_slots = 1;
    int bytes_per_token = 1;  // what /tokenize counts: a token for each this many bytes
    bool tokenize = true;     // false: /tokenize answers 404 as an older server would
    bool props = true;        // false: /props answers 404 as any other kind of server would
};
std::optional<Reply> llama_reply(const Received& r, const LlamaShape& shape);

// Whether a request body asks for a stream, however the client spaces its JSON.
bool asks_for_stream(const std::string& body);
// What a real server of the request's protocol answers, chosen by path (/v1/messages and its
// count_tokens, /v1/responses, /v1/completions, /v1/embeddings): its reply, or its event
// stream of `chunks` deltas `delay` apart, with usage; none for chat.
std::optional<Reply> protocol_reply(const Received& r, int chunks = 5,
                                    std::chrono::milliseconds delay = {});

class FakeModelServer {
public:
    // Listens on 127.0.0.1 at `port` (0 picks a free one) with its own runtime thread.
    explicit FakeModelServer(int port = 0);
    ~FakeModelServer();

    int port() const;
    std::string url(std::string_view path = "") const;
    // The reply for every request from now on.
    void reply(Reply r);
    void reply_with(std::function<Reply(const Received&)> script);
    std::vector<Received> received() const;
    // What it received apart from GET /props, the question the proxy asks at start-up, on a
    // reload and when the breaker closes to learn what kind of server it is: the requests a
    // test sent through it, and the proxy's health probes.
    std::vector<Received> requests() const;
    // Whether requests are kept for received() (on by default); a server run by hand under
    // load keeps none, or its memory grows with every request.
    void keep_received(bool keep);
    // Replies given up because the client went away during a scripted pause.
    std::size_t abandoned() const;
    // Streamed replies that ended before their last chunk: the client stopped taking them or
    // went away.
    std::size_t cut() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvorin::fake
