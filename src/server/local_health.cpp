// The local server's health checks.
#include "server/local_health.hpp"

#include <boost/asio/this_coro.hpp>
#include "host_port.hpp"
#include "logging.hpp"

#include "net/coro.hpp"
#include "server/local_discovery.hpp"
#include "server/routing.hpp"
#include "server/upstream_call.hpp"

namespace talvorin {

namespace {

using logging::kServer;

// Takes the state by value, so the shared pointer keeps it alive while the coroutine waits, even
// if a reload replaces it elsewhere.
boost::asio::awaitable<void> probe_local(std::shared_ptr<const AppState> state, LocalProbe kind) {
    const auto& llm = state->config.llm;
    net::Headers headers = local_headers(llm);
    net::RequestLimits limits;
    limits.connect_secs = llm.timeouts.connect_timeout_secs.value_or(
        state->config.server.upstream_connect_timeout_secs);
    // Ten seconds beyond the connect limit for the reply itself: a connect limit of 5 gives 15 in
    // all.
    limits.total_secs = limits.connect_secs + 10;
    auto reply =
        co_await state->client->get(local_origin_url(llm, llm.health_path), headers, limits);
    bool serving = reply && net::success(reply->status());
    // A good status is not enough: the body, read with a cap of 65,536 bytes, must arrive too, so
    // a reply that breaks off counts as not serving.
    if (serving) serving = (co_await reply->read_all(64 * 1024)).has_value();
    logging::debug(kServer, "Local LLM probe: {}",
                   serving ? "serving"
                   : reply ? status_text(reply->status())
                           : "no answer");
    // The verdict must go to the method that matches the kind, because each clears its own flag:
    // probing_ for a cooldown probe, checking_ for a doubtful reply. The wrong one would leave the
    // other flag set and block later probes or checks.
    if (kind == LocalProbe::Cooldown) {
        state->local->probe_result(serving);
        // Back after a cooldown: it may have been restarted with other settings.
        if (serving) start_discovery(state, co_await boost::asio::this_coro::executor);
    } else {
        state->local->check_result(serving);
    }
}

}  // namespace

std::string local_origin_url(const LlmConfig& llm, std::string_view path) {
    const std::string chat = llm.chat_url();
    // The view points into chat, which therefore has to be a named string that outlives it. The
    // path is appended as it is and needs its own leading slash.
    std::string_view endpoint = chat;
    return std::string(split_url(endpoint).origin(endpoint)) + std::string(path);
}

LocalEndpoint::Outcome status_outcome(int status) {
    if (net::success(status)) return LocalEndpoint::Outcome::Served;
    // Tested before the wider range below: 503 counts as a failure at once, while 500 or 502 only
    // leads to a health check. A 404 is Other and leaves the breaker alone.
    if (status == 503) return LocalEndpoint::Outcome::NotServing;
    if (status >= 500) return LocalEndpoint::Outcome::Doubtful;
    return LocalEndpoint::Outcome::Other;
}

void start_local_probe(const std::shared_ptr<const AppState>& state,
                       const boost::asio::any_io_executor& executor, LocalProbe kind) {
    net::spawn(executor, probe_local(state, kind), "Local LLM probe");
}

void report_local_outcome(const std::shared_ptr<const AppState>& state,
                          const boost::asio::any_io_executor& executor,
                          LocalEndpoint::Outcome outcome) {
    // The endpoint only decides what comes next; the work is spawned here, so the request that
    // reported does not wait for it.
    switch (state->local->report(outcome)) {
        case LocalEndpoint::Next::CheckHealth:
            start_local_probe(state, executor, LocalProbe::Doubtful);
            break;
        case LocalEndpoint::Next::Rediscover: start_discovery(state, executor); break;
        case LocalEndpoint::Next::Nothing: break;
    }
}

void report_local_status(const std::shared_ptr<const AppState>& state,
                         const boost::asio::any_io_executor& executor, int status,
                         Protocol protocol) {
    // The status is tested first because mark_unserved changes state; it returns true only when a
    // mark begins, which keeps repeats out of the log.
    if (unserved_status(status) && state->local->mark_unserved(protocol)) {
        logging::debug(kServer,
                       "Local LLM does not serve the {} protocol ({}): the fast route sends it "
                       "remote for {}s",
                       protocol_name(protocol), status_text(status),
                       state->config.llm.cooldown_secs);
    }
    // Runs for marked statuses too: a 501 both marks the protocol and, being 500 or above, counts
    // as doubtful.
    report_local_outcome(state, executor, status_outcome(status));
}

}  // namespace talvorin
