// Asking the local server what it is, for `llm.max_context: auto`, `llm.max_in_flight: auto`
// and `llm.tokenizer: auto` (whether it is llama.cpp's server, whose /tokenize counts tokens):
// at start-up, after a reload and when the server is back after a cooldown. Until it answers
// the configured values hold, and `auto` counts nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "server/app_state.hpp"
#include "server/server_shape.hpp"

namespace talvorin {

// What the server said of itself, and whether it could be reached at all.
struct LocalDescription {
    bool reached = false;
    ServerShape shape;
    // Whether its /tokenize counts tokens, when that is known: under `tokenizer: server` from
    // a POST of one letter, under `auto` from a GET of /props alone (llama.cpp's answer says
    // so; a 404 or another server's answer says not), as `auto` posts nothing to a server it
    // does not know.
    std::optional<bool> tokenizer;
};

// Asks the server's self-description paths in turn (stopping at the first that tells, or
// when the server cannot be reached) and what its tokenizer mode needs to know; every
// question within `limits`.
boost::asio::awaitable<LocalDescription> describe_local(net::HttpClient& client,
                                                        const Config& config,
                                                        net::RequestLimits limits);

// Runs in the background; does nothing unless `max_context`, `max_in_flight` or `tokenizer`
// is `auto`.
void start_discovery(const std::shared_ptr<const AppState>& state,
                     const boost::asio::any_io_executor& executor);

}  // namespace talvorin
