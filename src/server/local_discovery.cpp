// The local server's self-description, tried in the order the servers are commonly run:
// llama.cpp, vLLM, LM Studio, Ollama. A server that does not know a path answers 404 at once.
#include "server/local_discovery.hpp"

#include "json_out.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "server/local_ask.hpp"
#include "server/token_count.hpp"

namespace talvorin {

namespace {

using logging::kServer;

// The shape the server tells; `reached` says whether any question got an answer.
boost::asio::awaitable<ServerShape> shape_of(net::HttpClient& client, const Config& config,
                                             net::RequestLimits limits, bool& reached) {
    const std::string& model = config.llm.model;
    auto props = co_await ask_local(client, config, "/props", std::nullopt, limits);
    reached = props.status.has_value();
    if (!reached) co_return ServerShape{};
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

boost::asio::awaitable<void> discover(std::shared_ptr<const AppState> state) {
    const auto& llm = state->config.llm;
    auto limits = local_ask_limits(state->config, 0);
    limits.total_secs += 10;
    auto found = co_await describe_local(*state->client, state->config, limits);
    if (llm.tokenizer != TokenizerMode::Bytes && found.reached) {
        state->local->tokenizer_seen(found.tokenizer ? LocalEndpoint::Tokenizer::Answers
                                                     : LocalEndpoint::Tokenizer::Absent);
        logging::debug(kServer, "Local LLM /tokenize {}",
                       found.tokenizer ? "counts tokens: requests near the budget are counted"
                                       : "does not count tokens: the estimate holds");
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
    if (llm.max_context_auto || llm.max_in_flight_auto) {
        found.shape = co_await shape_of(client, config, limits, found.reached);
        if (!found.reached) co_return found;
    }
    if (llm.tokenizer != TokenizerMode::Bytes) {
        auto answer = co_await tokenizer_answers(client, config, limits);
        found.reached = found.reached || answer.reached;
        found.tokenizer = answer.counts;
    }
    co_return found;
}

void start_discovery(const std::shared_ptr<const AppState>& state,
                     const boost::asio::any_io_executor& executor) {
    const auto& llm = state->config.llm;
    if (!llm.max_context_auto && !llm.max_in_flight_auto) return;
    net::spawn(executor, discover(state), "Local LLM discovery");
}

}  // namespace talvorin
