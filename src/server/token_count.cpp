// The text sent to `/tokenize` is built from the request's own bytes: a JSON string's inside
// is pasted as it was written (the server decodes its escapes), so nothing is decoded or
// re-encoded here; what a template writes out as JSON (tool definitions, tool inputs) goes
// as JSON text.
#include "server/token_count.hpp"

#include <algorithm>
#include <array>

#include "json_out.hpp"
#include "json_reader.hpp"
#include "logging.hpp"
#include "server/cut_costs.hpp"
#include "server/local_ask.hpp"

namespace talvorin {

namespace {

// Members that carry nothing a template shows the model as text: kinds, ids, media, cache
// hints and signatures.
constexpr std::array<std::string_view, 12> kSilent{
    "type",   "id",          "tool_call_id",  "tool_use_id", "call_id",   "image_url",
    "source", "input_audio", "cache_control", "signature",   "file_data", "image"};
// Members a template writes out as JSON.
constexpr std::array<std::string_view, 2> kAsJson{"input", "parameters"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view key) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(out) {}

    // The text of the value at the reader's cursor, consumed.
    bool value(json::Reader& reader, int depth = 0) {
        const char c = reader.peek();
        const char* start = reader.position();
        if (c == '{' || c == '[') {
            if (depth >= json::Reader::kMaxDepth) return false;
            return c == '{' ? object(reader, depth) : array(reader, depth);
        }
        if (!reader.skip_value()) return false;
        std::string_view raw(start, static_cast<std::size_t>(reader.position() - start));
        if (c == '"') raw = raw.substr(1, raw.size() - 2);  // pasted inside our own string
        separate();
        out_ += raw;
        return true;
    }

    // The value at the cursor as the JSON text it is.
    bool as_json(json::Reader& reader) {
        reader.peek();
        const char* start = reader.position();
        if (!reader.skip_value()) return false;
        separate();
        json::append_escaped(out_, std::string_view(start, reader.position() - start));
        return true;
    }

    void end_message() {
        out_ += "\\n";
        fresh_ = true;
    }

private:
    bool object(json::Reader& reader, int depth) {
        if (!reader.consume('{', "an object", "expected `{`")) return false;
        return reader.object_members([&](const std::string& key) {
            if (listed(kSilent, key)) return reader.skip_value();
            if (listed(kAsJson, key)) return as_json(reader);
            return value(reader, depth + 1);
        });
    }
    bool array(json::Reader& reader, int depth) {
        if (!reader.consume('[', "a list", "expected `[`")) return false;
        return reader.array_items([&](std::size_t) { return value(reader, depth + 1); });
    }
    void separate() {
        if (!fresh_) out_ += ' ';
        fresh_ = false;
    }

    std::string& out_;
    bool fresh_ = true;  // at the start of a message: nothing to separate from
};

}  // namespace

std::string tokenize_body(const ChatCompletionRequest& request) {
    std::string out;
    out.reserve(request.body.size() + 64);
    out += R"({"content":")";
    TextWriter writer(out);
    const std::string_view body = request.body;
    for (auto value : json_members(body, {"system", "instructions"})) {
        json::Reader reader(value);
        (void)writer.value(reader);
        writer.end_message();
    }
    for (auto value : json_members(body, {"tools", "functions"})) {
        json::Reader reader(value);
        (void)writer.as_json(reader);
        writer.end_message();
    }
    for (const auto& m : request.messages) {
        json::Reader reader(request.bytes(m.element));
        (void)writer.value(reader);
        writer.end_message();
    }
    out += R"(","add_special":true})";
    return out;
}

std::optional<std::uint64_t> tokens_in_answer(std::string_view answer) {
    json::Reader reader(answer);
    if (reader.peek() != '{' || !reader.consume('{', "an object", "expected `{`")) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> count;
    bool ok = reader.object_members([&](const std::string& key) {
        if (key != "tokens" || reader.peek() != '[') return reader.skip_value();
        (void)reader.consume('[', "a list", "expected `[`");
        std::uint64_t n = 0;
        bool whole = reader.array_items([&](std::size_t) {
            ++n;
            return reader.skip_value();
        });
        if (whole) count = n;
        return whole;
    });
    return ok ? count : std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint64_t>> count_prompt_tokens(
    std::shared_ptr<const AppState> state, const ChatCompletionRequest& request) {
    auto answer = co_await ask_local(*state->client, state->config, "/tokenize",
                                     tokenize_body(request), local_ask_limits(state->config, 0));
    auto& local = *state->local;
    auto tokens = answer.ok() ? tokens_in_answer(answer.body) : std::nullopt;
    local.count_result(tokens.has_value());
    if (!tokens) {
        // A server that refuses the question (no such path, another request shape) is not
        // asked again under `auto` until discovery, on its return from a cooldown or on a
        // reload, finds llama.cpp's /props again; a busy or unreachable one is.
        const int status = answer.status.value_or(0);
        if (answer.ok() || (status >= 400 && status < 500)) {
            local.tokenizer_seen(LocalEndpoint::Tokenizer::Absent);
        }
        logging::debug(logging::kServer,
                       "Local LLM /tokenize gave no count ({}): the estimate holds",
                       answer.status ? std::to_string(*answer.status) : "no answer");
        co_return std::nullopt;
    }
    local.tokenizer_seen(LocalEndpoint::Tokenizer::Answers);
    co_return *tokens + kTemplateTokensFixed + kTemplateTokensPerMessage* request.messages.size();
}

boost::asio::awaitable<TokenizerProbe> tokenizer_answers(net::HttpClient& client,
                                                         const Config& config,
                                                         net::RequestLimits limits) {
    auto answer = co_await ask_local(client, config, "/tokenize", R"({"content":"a"})", limits);
    co_return TokenizerProbe{answer.status.has_value(),
                             answer.ok() && tokens_in_answer(answer.body).has_value()};
}

}  // namespace talvorin
