// The local server's self-description, tried in the order the servers are commonly run:
// llama.cpp, vLLM, LM Studio, Ollama. A server that does not know a path answers 404 at once.
#include "server/local_discovery.hpp"

#include <boost/asio/awaitable.hpp>

#include "json_out.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "server/local_health.hpp"
#include "server/routing.hpp"
#include "server/server_shape.hpp"

namespace talvorin {

namespace {

using logging::kServer;

constexpr std::size_t kMaxAnswer = 1 << 20;

net::RequestLimits limits_of(const AppState& state) {
    net::RequestLimits limits;
    limits.connect_secs = state.config.llm.timeouts.connect_timeout_secs.value_or(
        state.config.server.upstream_connect_timeout_secs);
    limits.total_secs = limits.connect_secs + 10;
    return limits;
}

// The body of a 2xx answer to a GET (or, with `post`, a POST of it), else none.
boost::asio::awaitable<std::optional<std::string>> ask(const AppState& state, std::string path,
                                                       std::optional<std::string> post) {
    const auto& llm = state.config.llm;
    std::string url = local_origin_url(llm, path);
    net::Headers headers = local_headers(llm);
    // Two statements, not a `?:` over two co_awaits (g++ 12 destroys its result twice).
    std::expected<net::ClientResponse, HttpError> reply = std::unexpected(HttpError{});
    if (post) {
        reply = co_await state.client->post_json(url, headers, std::move(*post), limits_of(state));
    } else {
        reply = co_await state.client->get(url, headers, limits_of(state));
    }
    if (!reply || !net::success(reply->status())) co_return std::nullopt;
    auto body = co_await reply->read_all(kMaxAnswer);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

boost::asio::awaitable<ServerShape> describe(const AppState& state) {
    const std::string& model = state.config.llm.model;
    if (auto props = co_await ask(state, "/props", std::nullopt)) {
        auto shape = shape_from_props(*props);
        if (shape.known()) co_return shape;
    }
    if (auto models = co_await ask(state, "/v1/models", std::nullopt)) {
        auto shape = shape_from_models(*models, model);
        if (shape.known()) co_return shape;
    }
    if (auto models = co_await ask(state, "/api/v0/models", std::nullopt)) {
        auto shape = shape_from_lm_studio(*models, model);
        if (shape.known()) co_return shape;
    }
    std::string show = R"({"model":)";
    json::append_string(show, model);
    show += '}';
    if (auto answer = co_await ask(state, "/api/show", std::move(show))) {
        co_return shape_from_ollama_show(*answer);
    }
    co_return ServerShape{};
}

boost::asio::awaitable<void> discover(std::shared_ptr<const AppState> state) {
    auto shape = co_await describe(*state);
    if (!shape.known()) {
        logging::info(kServer,
                      "Local LLM did not say its context or slots; max_context={} and "
                      "max_in_flight={} hold",
                      state->config.llm.max_context, state->config.llm.max_in_flight);
        co_return;
    }
    state->local->learn(shape.context.value_or(0), shape.slots.value_or(0));
    logging::info(kServer, "Local LLM reports a context of {} tokens per request and {} slots ({})",
                  shape.context ? std::to_string(*shape.context) : "?",
                  shape.slots ? std::to_string(*shape.slots) : "?", shape.source);
}

}  // namespace

void start_discovery(const std::shared_ptr<const AppState>& state,
                     const boost::asio::any_io_executor& executor) {
    const auto& llm = state->config.llm;
    if (!llm.max_context_auto && !llm.max_in_flight_auto) return;
    net::spawn(executor, discover(state), "Local LLM discovery");
}

}  // namespace talvorin
