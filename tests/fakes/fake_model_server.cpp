// The fake model server: the proxy's HTTP server with a scripted handler.
#include "fakes/fake_model_server.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>

#include "net/coro.hpp"
#include "net/http_server.hpp"

namespace talvorin::fake {

namespace asio = boost::asio;

namespace {

using net::kToken;

// A scripted pause; a client that goes away meanwhile cancels it, which is counted and ends
// the reply.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d, std::atomic<std::size_t>& abandoned) {
    // A pause of zero or less returns without arming a timer, so unscripted delays add no
    // suspension and count nothing.
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // The token hands the error back as a value instead of throwing it, which leaves room to count
    // the pause before the coroutine ends.
    auto [ec] = co_await t.async_wait(kToken);
    if (ec) {
        // Counted first, because the next call may leave by exception and skip whatever follows
        // it.
        ++abandoned;
        co_await net::throw_if_cancelled();
    }
}

// Hands out the reply's chunks one per `next()`, then an end or a failure. The counters are
// references into the server's `Impl`, so every stream of a server adds to the same totals.
class ScriptedStream : public net::BodyStream {
public:
    ScriptedStream(Reply r, std::atomic<std::size_t>& abandoned, std::atomic<std::size_t>& cut)
        : reply_(std::move(r)), abandoned_(abandoned), cut_(cut) {}
    ~ScriptedStream() override {
        // `ended_` is set only by the call to `next()` after the last chunk. With 3 chunks that is
        // the fourth call; a stream destroyed any earlier counts as cut.
        if (!ended_) ++cut_;
    }
    asio::awaitable<net::StreamItem> next() override {
        if (index_ < reply_.chunks.size()) {
            // `index_` is still 0 only for the first chunk, which picks its separate delay. No
            // pause comes before the end. If the pause is cancelled by exception, `index_` has not
            // moved and the chunk is not handed out.
            co_await sleep_for(index_ > 0 ? reply_.delay_chunk : reply_.delay_first_chunk,
                               abandoned_);
            co_return reply_.chunks[index_++];
        }
        // Set before the break is checked, so a scripted failure is a finished script and does not
        // count as cut.
        ended_ = true;
        if (reply_.break_after_chunks) co_return net::StreamFailure{"scripted break"};
        co_return net::StreamEnd{};
    }

private:
    Reply reply_;
    std::atomic<std::size_t>& abandoned_;
    std::atomic<std::size_t>& cut_;
    std::size_t index_ = 0;
    bool ended_ = false;
};

}  // namespace

Reply Reply::completion(std::string_view content, int prompt_tokens, int completion_tokens) {
    Reply r;
    std::string usage;
    if (prompt_tokens >= 0 || completion_tokens >= 0) {
        // The fragment starts with its own comma, so it can follow the `choices` array directly.
        // When both counts are negative it stays empty and the JSON remains valid without it.
        usage = fmt::format(
            R"(,"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}})",
            prompt_tokens, completion_tokens, prompt_tokens + completion_tokens);
    }
    // `content` is inserted as it is, so it must already be escaped for a JSON string. The doubled
    // braces are fmt's escape for literal ones.
    r.body = fmt::format(
        R"({{"id":"chatcmpl-fake","object":"chat.completion","created":1700000000,"model":"fake","choices":[{{"index":0,"message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}]{}}})",
        content, usage);
    return r;
}

Reply Reply::sse(int n, int prompt_tokens, int completion_tokens) {
    Reply r;
    r.content_type = "text/event-stream";
    // The result holds n + 2 chunks: n = 5 gives 7. With n = 0 the usage chunk and the end marker
    // remain, so `chunks` is never empty and the reply is always streamed.
    for (int i = 0; i < n; ++i) {
        r.chunks.push_back(
            fmt::format("data: "
                        "{{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{{"
                        "\"index\":0,\"delta\":{{\"content\":\"tok{} \"}}}}]}}\n\n",
                        i));
    }
    // Usage travels in a chunk of its own with an empty `choices`, after all the content and
    // before the end marker.
    r.chunks.push_back(
        fmt::format("data: "
                    "{{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":{"
                    "{\"prompt_tokens\":{},\"completion_tokens\":{},\"total_tokens\":{}}}}}\n\n",
                    prompt_tokens, completion_tokens, prompt_tokens + completion_tokens));
    r.chunks.push_back("data: [DONE]\n\n");
    return r;
}

// State shared by the threads that call the server's methods and the one thread that runs
// `context`. `mutex` guards `received`, `keep` and `script`; the two counters are atomic and are
// read without it.
struct FakeModelServer::Impl {
    asio::io_context context{1};
    std::unique_ptr<net::HttpServer> server;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Received> received;
    bool keep = true;
    std::atomic<std::size_t> abandoned{0};
    std::atomic<std::size_t> cut{0};
    // Answers until `reply` or `reply_with` installs another script, so a server works as soon as
    // it is constructed.
    std::function<Reply(const Received&)> script = [](const Received&) {
        return Reply::completion("hello from the fake model", 10, 5);
    };

    // Runs on the context's thread for each request: it records the request, asks the script for a
    // reply, waits out the head delay, then turns the reply into a response.
    asio::awaitable<net::Response> handle(net::Request req) {
        // Aggregate initialisation: the order must match the fields of `Received`. `req` is moved
        // from here, so later code uses `rec`.
        Received rec{std::move(req.method), std::move(req.target), std::move(req.headers),
                     std::move(req.body)};
        std::function<Reply(const Received&)> s;
        {
            // Recording comes before any pause, so a request shows up in `received()` even if its
            // reply is later dropped or abandoned. The script is copied under the lock but called
            // after it is released: a script may call the server's own methods without deadlock,
            // and the lock is never held across a `co_await`.
            std::lock_guard lock(mutex);
            if (keep) received.push_back(rec);
            s = script;
        }
        Reply r = s(rec);
        co_await sleep_for(r.delay_head, abandoned);
        net::Response resp;
        // Checked after the head delay, so a connection can be held for a while and then dropped.
        // Status, headers and body are ignored in this case.
        if (r.drop) {
            resp.drop_connection = true;
            co_return resp;
        }
        resp.status = r.status;
        resp.headers.push_back({"content-type", r.content_type});
        for (auto& h : r.headers) resp.headers.push_back(h);
        // `break_after_chunks` forces a stream even with no chunks, since only a stream can end in
        // a failure; the body then fails before any data. A streamed reply ignores `body`.
        if (r.chunks.empty() && !r.break_after_chunks) {
            resp.body = std::move(r.body);
        } else {
            // The whole reply moves into the stream, so status and headers have to be copied out
            // above.
            resp.stream = std::make_unique<ScriptedStream>(std::move(r), abandoned, cut);
        }
        co_return resp;
    }
};

FakeModelServer::FakeModelServer(int port) : impl_(std::make_unique<Impl>()) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
    // The handler and the thread keep this raw pointer. It stays valid because `Impl` is on the
    // heap and the destructor joins the thread before `impl_` is released.
    auto* impl = impl_.get();
    net::Service service{
        .handler = [impl](net::Request req) { return impl->handle(std::move(req)); },
        .max_body = std::size_t{256} << 20,
    };
    auto server = net::HttpServer::bind(impl->context, ep, std::move(service));
    // Thrown before the thread exists, so a failed bind leaves nothing to join.
    if (!server) throw std::runtime_error("fake model server: " + server.error().display());
    impl->server = std::move(*server);
    impl->server->start();
    // `run()` returns once the context has no work, so the server is started before the thread
    // that calls it.
    impl->thread = std::thread([impl] { impl->context.run(); });
}

FakeModelServer::~FakeModelServer() {
    // Stop before join: otherwise `run()` would go on while work is pending and the join would
    // wait for it. The join is required too, as destroying a joinable `std::thread` terminates the
    // program.
    impl_->context.stop();
    impl_->thread.join();
}

int FakeModelServer::port() const {
    // Read from the bound socket rather than the constructor's argument, so it is the real port
    // even when 0 was asked for.
    return impl_->server->local_endpoint().port();
}

std::string FakeModelServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

void FakeModelServer::reply(Reply r) {
    // The lambda owns a copy and returns a fresh one per call, so the same reply can be served
    // many times although `handle` moves out of it.
    reply_with([r](const Received&) { return r; });
}

void FakeModelServer::reply_with(std::function<Reply(const Received&)> script) {
    std::lock_guard lock(impl_->mutex);
    // A request whose handler has already copied the old script still gets the old reply.
    impl_->script = std::move(script);
}

void FakeModelServer::keep_received(bool keep) {
    std::lock_guard lock(impl_->mutex);
    // Switching it off stops further recording but leaves what was already kept.
    impl_->keep = keep;
}

std::vector<Received> FakeModelServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<Received> FakeModelServer::requests() const {
    // Works on a copy taken under the lock, so filtering does not hold up the handler. Only a GET
    // of exactly `/props` is removed; another method or a query string keeps the request in the
    // list.
    auto all = received();
    std::erase_if(all, [](const Received& r) { return r.method == "GET" && r.target == "/props"; });
    return all;
}

}  // namespace talvorin::fake

namespace talvorin::fake {

std::size_t FakeModelServer::abandoned() const {
    return impl_->abandoned.load();
}

// A pause cancelled inside a stream adds to `abandoned` and, once the stream is destroyed, here as
// well. One cancelled before the head adds only to `abandoned`, since no stream exists yet.
std::size_t FakeModelServer::cut() const {
    return impl_->cut.load();
}

namespace {

Reply json(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
}

Reply events(std::vector<std::string> list, std::chrono::milliseconds delay) {
    Reply r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(list);
    // Applies between events only; the first one goes out at once because `delay_first_chunk`
    // stays zero.
    r.delay_chunk = delay;
    return r;
}

// `data` must be a single line: a line break in it would end the SSE field early. The blank line
// closes the event.
std::string event(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

}  // namespace

bool asks_for_stream(const std::string& body) {
    // A text search, not a JSON parse, and only the first match counts. The closing quote in the
    // pattern keeps `"stream_options"` from matching.
    auto at = body.find("\"stream\"");
    if (at == std::string::npos) return false;
    // 8 is the length of `"stream"` with its quotes. Skipping blanks and colons makes
    // `"stream":true` and `"stream" : true` equal.
    auto rest = body.find_first_not_of(" \t\r\n:", at + 8);
    return rest != std::string::npos && body.compare(rest, 4, "true") == 0;
}

std::optional<Reply> protocol_reply(const Received& r, int chunks,
                                    std::chrono::milliseconds delay) {
    const bool stream = asks_for_stream(r.body);
    std::string_view path = r.target;
    // Without a query `find` gives `npos` and `substr` keeps the whole path. The protocol paths
    // below are matched by suffix, so any prefix before them is accepted.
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
        // The output count follows the script, one token per delta: 5 chunks report 5.
        list.push_back(event(
            "message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":)" +
                std::to_string(chunks) + "}}"));
        list.push_back(event("message_stop", R"({"type":"message_stop"})"));
        return events(std::move(list), delay);
    }
    if (path.ends_with("/responses")) {
        // Serves as the plain reply and as the payload of the closing event, so its text and usage
        // stay the same whatever `chunks` is.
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
        return events(std::move(list), delay);
    }
    // `/chat/completions` also ends in `/completions`, so it is excluded here and falls through to
    // `nullopt`, leaving chat to the caller.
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

}  // namespace talvorin::fake

namespace talvorin::fake {

namespace {

constexpr std::string_view kLlamaJson = "application/json; charset=utf-8";

// Adds the surrounding quotes and escapes quotes and backslashes: `a"b` becomes `"a\"b"`. Control
// characters pass through unchanged, so `text` should have none.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Reply llama_json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.content_type = std::string(kLlamaJson);
    r.headers.push_back({"server", "llama.cpp"});
    r.body = std::move(body);
    return r;
}

}  // namespace

// Yields only the inner object; callers wrap it in `{"error":…}` or put it after an event prefix.
// `message` brings its own quotes from `json_string`, while `type` is inserted unescaped.
std::string llama_error(int code, std::string_view message, std::string_view type) {
    return fmt::format(R"({{"code":{},"message":{},"type":"{}"}})", code, json_string(message),
                       type);
}

Reply llama_refusal(std::string_view message) {
    return llama_json(500, "{\"error\":" + llama_error(500, message, "server_error") + "}");
}

Reply llama_not_found() {
    return llama_json(404,
                      "{\"error\":" + llama_error(404, "File Not Found", "not_found_error") + "}");
}

Reply llama_loading() {
    return llama_json(503,
                      "{\"error\":" + llama_error(503, "Loading model", "unavailable_error") + "}");
}

Reply llama_error_stream(std::string_view message) {
    Reply r;
    r.content_type = "text/event-stream";
    r.headers.push_back({"server", "llama.cpp"});
    r.chunks = {"error: " + llama_error(400, message, "invalid_request_error") + "\n\n",
                "data: [DONE]\n\n"};
    return r;
}

// The status stays 200, so a client learns of the error only by reading the event. No `[DONE]`
// follows; the stream just ends.
Reply llama_data_error_stream(std::string_view message) {
    Reply r;
    r.content_type = "text/event-stream";
    r.headers.push_back({"server", "llama.cpp"});
    r.chunks = {"data: {\"error\":" + llama_error(400, message, "exceed_context_size_error") +
                "}\n\n"};
    return r;
}

// Paths are compared whole here, unlike the suffix match of `protocol_reply`, so `/v1/health` is
// not `/health`.
std::optional<Reply> llama_reply(const Received& r, const LlamaShape& shape) {
    std::string_view path = r.target;
    path = path.substr(0, path.find('?'));
    if (path == "/health") return llama_json(200, R"({"status":"ok"})");
    if (path == "/props") {
        if (!shape.props) return llama_not_found();
        return llama_json(
            200,
            fmt::format(
                R"({{"default_generation_settings":{{"id":0,"id_task":-1,"n_ctx":{},"speculative":false,"is_processing":false,"params":{{"n_predict":-1,"temperature":0.800000011920929}}}},"total_slots":{},"model_path":"tiny.gguf","chat_template":"{{% for message in messages %}}"}})",
                shape.n_ctx, shape.total_slots));
    }
    if (path == "/tokenize") {
        if (!shape.tokenize || r.method != "POST") return llama_not_found();
        std::size_t bytes = 0;
        auto at = r.body.find("\"content\"");
        if (at != std::string::npos) {
            // Looks past the colon after the key, so this is the opening quote of the value and
            // not one of the key's.
            auto open = r.body.find('"', r.body.find(':', at) + 1);
            for (std::size_t i = open + 1; i < r.body.size() && r.body[i] != '"'; ++i) {
                if (r.body[i] == '\\') i += r.body[i + 1] == 'u' ? 5 : 1;
                ++bytes;
            }
        }
        const bool bos = r.body.find("\"add_special\":true") != std::string::npos;
        // At least 1, so a zero or negative setting cannot cause a division by zero.
        const auto per = static_cast<std::size_t>(std::max(shape.bytes_per_token, 1));
        // Rounds up, then adds the BOS: 10 bytes at 4 per token give (10 + 3) / 4 = 3, or 4 with
        // it. Empty content gives 0 or 1.
        const std::size_t n = (bytes + per - 1) / per + (bos ? 1 : 0);
        std::string tokens;
        // The BOS is id 1 and every other token 356, with a comma before all but the first: n = 3
        // with BOS gives `1,356,356`.
        for (std::size_t i = 0; i < n; ++i) tokens += (i == 0 && bos) ? "1" : (i ? ",356" : "356");
        return llama_json(200, "{\"tokens\":[" + tokens + "]}");
    }
    // An explicit 404, because `nullopt` would mean this function has no answer for the path.
    if (path == "/v1/messages" || path == "/v1/responses") return llama_not_found();
    if (path == "/v1/models") {
        return llama_json(
            200,
            R"({"object":"list","data":[{"id":"tiny.gguf","object":"model","created":1798950398,"owned_by":"llamacpp","meta":{"vocab_type":1,"n_vocab":573,"n_ctx_train":4096,"n_embd":64,"n_params":155584,"size":622336}}]})");
    }
    return std::nullopt;
}

}  // namespace talvorin::fake
