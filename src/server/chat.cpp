// The chat handler: counts and logs each request, then sends it to the streaming relay,
// the bypass relay, or through the routing decision to the local model or an upstream.
#include <mutex>

#include "ascii.hpp"
#include "intent.hpp"
#include "logging.hpp"
#include "server/relays.hpp"
#include "server/routes.hpp"
#include "server/truncate.hpp"

namespace talvorin {

namespace {

bool visible_ascii(std::string_view v) {
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string> header_text(const net::Headers& headers, std::string_view name) {
    const std::string* v = net::find_header(headers, name);
    if (!v || !visible_ascii(*v)) return std::nullopt;
    return *v;
}

net::Response into_response(RelayResult result) {
    if (result) return std::move(*result);
    const Error& e = result.error();
    return net::Response::text(e.status(), e.body(), "application/json");
}

boost::asio::awaitable<RelayResult> route_non_stream(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request,
                                                     std::optional<std::string> authorization) {
    const Config& config = state->config;
    auto classification = FastClassifier::classify_fast(request.messages);
    if (request.model == config.llm.model) {
        co_return co_await local_llm_passthrough(state, std::move(request));
    }
    if (qualifies_for_local(config, classification)) {
        std::string_view intent = intent_name(classification.intent);
        std::uint64_t budget = config.llm.max_context * 3 / 4;
        auto kept = truncate_for_local(request.messages, budget);
        // A cut without the user's turn would send the local model a question-less prompt.
        if (!has_user_message(kept)) {
            logging::info(logging::kServer,
                          "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages "
                          "exceed local budget, falling back",
                          intent, classification.confidence, request.messages.size());
        } else {
            ChatCompletionRequest local = copy_without_messages(request);
            local.messages = std::move(kept);
            local.model = config.llm.model;
            logging::info(logging::kServer,
                          "Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}",
                          intent, classification.confidence, local.messages.size(),
                          request.messages.size());
            auto result = co_await local_llm_passthrough(state, std::move(local));
            if (result) co_return result;
            logging::warn(logging::kServer,
                          "Fast routing (non-stream): local LLM unavailable ({}), falling back to "
                          "remote",
                          result.error().display());
        }
    }
    co_return co_await non_stream_chat_completions(state, std::move(request),
                                                   std::move(authorization));
}

}  // namespace

bool qualifies_for_local(const Config& config, const IntentClassification& classification) {
    const auto& intents = config.routing.fast_local_intents;
    std::string_view name = intent_name(classification.intent);
    bool listed = std::any_of(intents.begin(), intents.end(),
                              [&](const std::string& i) { return ascii::iequals(i, name); });
    return listed && classification.confidence >= config.routing.confidence_threshold;
}

ChatCompletionRequest copy_without_messages(const ChatCompletionRequest& r) {
    ChatCompletionRequest c;
    c.model = r.model;
    c.temperature = r.temperature;
    c.top_p = r.top_p;
    c.max_tokens = r.max_tokens;
    c.stream = r.stream;
    c.stream_options = r.stream_options;
    c.tools = r.tools;
    c.tool_choice = r.tool_choice;
    c.stop = r.stop;
    c.extra = r.extra;
    return c;
}

boost::asio::awaitable<net::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, net::Headers headers, ChatCompletionRequest request) {
    auto authorization = header_text(headers, "authorization");
    {
        std::unique_lock lock(state->requests_processed->lock);
        state->requests_processed->value += 1;
    }
    auto bypass_value = header_text(headers, "x-talvorin-bypass");
    bool bypass = bypass_value && ascii::iequals(*bypass_value, "true");
    bool stream = request.stream.value_or(false);
    logging::info(logging::kServer,
                  "Chat completion request: model={}, messages={}, stream={}, bypass={}",
                  request.model, request.messages.size(), stream, bypass);
    if (stream) {
        co_return into_response(co_await stream_chat_completions(state, std::move(request),
                                                                 std::move(authorization)));
    }
    if (bypass) {
        co_return into_response(co_await upstream_passthrough(state, std::move(request),
                                                              std::move(authorization)));
    }
    co_return into_response(
        co_await route_non_stream(state, std::move(request), std::move(authorization)));
}

}  // namespace talvorin
