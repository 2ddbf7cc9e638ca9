// The local server's self-description, tried in the order the servers are commonly run:
// llama.cpp, vLLM, LM Studio, Ollama. A server that does not know a path answers 404 at once.
// `/props` comes first and is asked once: it tells llama.cpp's shape and, for
// `llm.tokenizer: auto`, whether the server has llama.cpp's /tokenize.
#include "server/local_discovery.hpp"

#include "json_out.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "server/local_ask.hpp"
#include "server/token_count.hpp"

namespace talvorin {

namespace {

using logging::kServer;

// The shape the server tells, from its `/props` answer (already asked) or the paths after it.
boost::asio::awaitable<ServerShape> shape_of(net::HttpClient& client, const Config& config,
                                             net::RequestLimits limits, const LocalAnswer& props) {
    const std::string& model = config.llm.model;
    if (auto shape = shape_from_props(props.body); props.ok() && shape.known()) co_return shape;
    auto models = co_await ask_local(client, config, "/v1/models", std::nullopt, limits);
    if (auto shape = shape_from_models(models.body, model); models.ok() && shape.known()) {
        co_return shape;
    }
    auto studio = co_await ask_local(client, config, "/api/v0/models", std::nullopt, limits);
    if (auto shape = shape_from_lm_studio(studio.body, model); studio.ok() && shape.known()) {
        co_return shape;
    }
    std::string show = R"({"model":)";
    json::append_string(show, model);
    show += '}';
    auto answer = co_await ask_local(client, config, "/api/show", std::move(show), limits);
    if (answer.ok()) co_return shape_from_ollama_show(answer.body);
    co_return ServerShape{};
}

// What a `/props` answer says of the server's /tokenize: llama.cpp's server describes its
// slots there and counts tokens; a 404 (or another 4xx) or an answer of another kind says it
// is some other server; a 5xx (loading) or no answer says nothing.
std::optional<bool> tokenizer_by_props(const LocalAnswer& props) {
    if (props.ok()) return shape_from_props(props.body).known();
    const int status = props.status.value_or(0);
    if (status >= 400 && status < 500) return false;
    return std::nullopt;
}

std::string_view tokenizer_line(TokenizerMode mode, bool counts) {
    if (mode == TokenizerMode::Auto) {
        return counts ? "/tokenize counts tokens (told by /props): requests near the budget are "
                        "counted"
                      : "/props is not llama.cpp's: /tokenize is not asked, the estimate holds";
    }
    return counts ? "/tokenize counts tokens: requests near the budget are counted"
                  : "/tokenize does not count tokens: the estimate holds";
}

boost::asio::awaitable<void> discover(std::shared_ptr<const AppState> state) {
    const auto& llm = state->config.llm;
    auto limits = local_ask_limits(state->config, 0);
    limits.total_secs += 10;
    auto found = co_await describe_local(*state->client, state->config, limits);
    if (!found.reached || (llm.tokenizer != TokenizerMode::Bytes && !found.tokenizer)) {
        // Started before its server, or while it loads: asked again once it serves.
        state->local->discovery_unanswered();
    }
    if (found.tokenizer) {
        state->local->tokenizer_seen(*found.tokenizer ? LocalEndpoint::Tokenizer::Answers
                                                      : LocalEndpoint::Tokenizer::Absent);
        logging::debug(kServer, "Local LLM {}", tokenizer_line(llm.tokenizer, *found.tokenizer));
    }
    if (!llm.max_context_auto && !llm.max_in_flight_auto) co_return;
    const auto& shape = found.shape;
    if (!shape.known()) {
        logging::info(kServer,
                      "Local LLM did not say its context or slots; max_context={} and "
                      "max_in_flight={} hold",
                      llm.max_context, llm.max_in_flight);
        co_return;
    }
    state->local->learn(shape.context.value_or(0), shape.slots.value_or(0));
    logging::info(kServer, "Local LLM reports a context of {} tokens per request and {} slots ({})",
                  shape.context ? std::to_string(*shape.context) : "?",
                  shape.slots ? std::to_string(*shape.slots) : "?", shape.source);
}

}  // namespace

boost::asio::awaitable<LocalDescription> describe_local(net::HttpClient& client,
                                                        const Config& config,
                                                        net::RequestLimits limits) {
    LocalDescription found;
    const auto& llm = config.llm;
    const bool shape = llm.max_context_auto || llm.max_in_flight_auto;
    const bool by_props = llm.tokenizer == TokenizerMode::Auto;
    if (shape || by_props) {
        const LocalAnswer props =
            co_await ask_local(client, config, "/props", std::nullopt, limits);
        found.reached = props.status.has_value();
        if (!found.reached) co_return found;
        if (shape) found.shape = co_await shape_of(client, config, limits, props);
        if (by_props) found.tokenizer = tokenizer_by_props(props);
    }
    if (llm.tokenizer == TokenizerMode::Server) {
        auto answer = co_await tokenizer_answers(client, config, limits);
        found.reached = found.reached || answer.reached;
        if (answer.reached) found.tokenizer = answer.counts;
    }
    co_return found;
}

void start_discovery(const std::shared_ptr<const AppState>& state,
                     const boost::asio::any_io_executor& executor) {
    const auto& llm = state->config.llm;
    if (!llm.max_context_auto && !llm.max_in_flight_auto && llm.tokenizer != TokenizerMode::Auto) {
        return;
    }
    net::spawn(executor, discover(state), "Local LLM discovery");
}

}  // namespace talvorin
