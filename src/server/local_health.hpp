// What the local server's replies tell the breaker, and the health checks that decide when a
// reply alone cannot: a GET of `llm.health_path` after a cooldown, or after a 500 that may
// only be the server refusing one request (tools it cannot template, images, `n > 1`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "server/app_state.hpp"
#include "server/local_endpoint.hpp"

namespace talvorin {

// The local server's origin (scheme, host and port of its chat URL) with `path`.
std::string local_origin_url(const LlmConfig& llm, std::string_view path);

// What a local reply's status says about the server: 2xx served, 503 (loading, no slot) not
// serving, another 5xx doubtful, the rest nothing.
LocalEndpoint::Outcome status_outcome(int status);

enum class LocalProbe {
    Cooldown,  // the breaker is open and its cooldown over: success closes it
    Doubtful,  // a doubtful reply: failure counts as one not serving
};
void start_local_probe(const std::shared_ptr<const AppState>& state,
                       const boost::asio::any_io_executor& executor, LocalProbe kind);

// Tells the breaker what a local reply said, checking the server's health when that alone
// does not say, and asking the server what it is when a served reply closed the breaker.
void report_local_outcome(const std::shared_ptr<const AppState>& state,
                          const boost::asio::any_io_executor& executor,
                          LocalEndpoint::Outcome outcome);

// The same for a reply's status; a 404, 405 or 501 marks `protocol` not served by the local
// server for `llm.cooldown_secs`.
void report_local_status(const std::shared_ptr<const AppState>& state,
                         const boost::asio::any_io_executor& executor, int status,
                         Protocol protocol);

// Whether a status says the local server does not serve a protocol at all.
inline bool unserved_status(int status) {
    return status == 404 || status == 405 || status == 501;
}

}  // namespace talvorin
