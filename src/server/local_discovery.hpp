// Asking the local server what it is, for `llm.max_context: auto` and
// `llm.max_in_flight: auto`: at start-up, after a reload and when the server is back after a
// cooldown. Until it answers the configured values hold.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "server/app_state.hpp"

namespace talvorin {

// Runs in the background; does nothing unless a setting is `auto`.
void start_discovery(const std::shared_ptr<const AppState>& state,
                     const boost::asio::any_io_executor& executor);

}  // namespace talvorin
