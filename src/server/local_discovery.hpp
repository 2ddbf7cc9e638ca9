// Asking the local server what it is, for `llm.max_context: auto` and `llm.max_in_flight:
// auto` (and, while at it, whether its /tokenize counts tokens): at start-up, after a reload
// and when the server is back after a cooldown. Until it answers the configured values hold.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/app_state.hpp"
#include "server/server_shape.hpp"

namespace talvorin {

// What the server said of itself, and whether it could be reached at all.
struct LocalDescription {
    bool reached = false;
    ServerShape shape;
    bool tokenizer = false;  // its /tokenize counts tokens
};

// Asks the server's self-description paths in turn (stopping at the first that tells, or
// when the server cannot be reached) and its /tokenize; every question within `limits`.
boost::asio::awaitable<LocalDescription> describe_local(net::HttpClient& client,
                                                        const Config& config,
                                                        net::RequestLimits limits);

// Runs in the background; does nothing unless `max_context` or `max_in_flight` is `auto`.
void start_discovery(const std::shared_ptr<const AppState>& state,
                     const boost::asio::any_io_executor& executor);

}  // namespace talvorin
