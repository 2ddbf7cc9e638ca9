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

std::optional<std::string> header_text(const net::Headers& headers, std::string_view name) {
    const std::string* v = net::find_header(headers, name);
    if (!v || !ascii::visible(*v)) return std::nullopt;
    return *v;
}

net::Response into_response(RelayResult result) {
    if (result) return std::move(*result);
    const Error& e = result.error();
    return net::Response::text(e.status(), e.body(), "application/json");
}

boost::asio::awaitable<RelayResult> route_non_stream(std::shared_ptr<const AppState> state,
                                                     ChatCompletionRequest request,
                                                     ClientContext client) {
    const Config& config = state->config;
    auto classification = FastClassifier::classify_fast(request);
    if (request.model == config.llm.model) {
        co_return co_await local_llm_passthrough(state, std::move(request.body),
                                                 std::move(client.query));
    }
    if (qualifies_for_local(config, classification)) {
        std::string_view intent = intent_name(classification.intent);
        std::uint64_t budget = config.llm.max_context * 3 / 4;
        auto kept = truncate_for_local(request.messages, budget);
        // A cut without the user's turn would send the local model a question-less prompt.
        if (!has_user_message(request.messages, kept)) {
            logging::info(logging::kServer,
                          "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages "
                          "exceed local budget, falling back",
                          intent, classification.confidence, request.messages.size());
        } else {
            logging::info(logging::kServer,
                          "Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}",
                          intent, classification.confidence, kept.size(),
                          request.messages.size());
            BodyEdits edits;
            edits.model = config.llm.model;
            edits.messages = std::move(kept);
            auto result = co_await local_llm_passthrough(state, edited_body(request, edits),
                                                         client.query);
            if (result) co_return result;
            logging::warn(logging::kServer,
                          "Fast routing (non-stream): local LLM unavailable ({}), falling back to "
                          "remote",
                          result.error().display());
        }
    }
    std::size_t text_bytes = approximate_size(request);
    co_return co_await non_stream_chat_completions(state, std::move(request.body),
                                                   std::move(request.model), text_bytes,
                                                   std::move(client));
}

}  // namespace

bool qualifies_for_local(const Config& config, const IntentClassification& classification) {
    const auto& intents = config.routing.fast_local_intents;
    std::string_view name = intent_name(classification.intent);
    bool listed = std::any_of(intents.begin(), intents.end(),
                              [&](const std::string& i) { return ascii::iequals(i, name); });
    return listed && classification.confidence >= config.routing.confidence_threshold;
}

boost::asio::awaitable<net::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, net::Headers headers, std::string target,
    ChatCompletionRequest request) {
    auto client = client_context(headers, target, state->config.server.drop_request_headers);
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
        co_return into_response(
            co_await stream_chat_completions(state, std::move(request), std::move(client)));
    }
    if (bypass) {
        co_return into_response(co_await upstream_passthrough(
            state, std::move(request.body), std::move(request.model), std::move(client)));
    }
    co_return into_response(
        co_await route_non_stream(state, std::move(request), std::move(client)));
}

}  // namespace talvorin
