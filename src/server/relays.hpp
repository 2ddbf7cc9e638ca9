// The relays to the model endpoints and the helpers they share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "net/http.hpp"
#include "server/app_state.hpp"
#include "types.hpp"

namespace talvorin {

using RelayResult = std::expected<net::Response, Error>;

boost::asio::awaitable<RelayResult> local_llm_passthrough(std::shared_ptr<const AppState> state,
                                                          ChatCompletionRequest request);
boost::asio::awaitable<RelayResult> upstream_passthrough(std::shared_ptr<const AppState> state,
                                                         ChatCompletionRequest request,
                                                         std::optional<std::string> authorization);
boost::asio::awaitable<RelayResult> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> authorization);
boost::asio::awaitable<RelayResult> stream_chat_completions(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> authorization);

// --- shared by the relays ---

// "prompt_tokens" and "completion_tokens" under "usage" when the body is JSON; each 0 unless
// a non-negative integer. Empty when the body is not JSON.
std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_body(std::string_view body);

// The authorization sent upstream: the configured key, else the client's value, else none.
// `source` receives "upstream-config", "client-passthrough" or "none".
net::Headers upstream_headers(const UpstreamSelection& selection,
                              const std::optional<std::string>& authorization,
                              std::string_view* source = nullptr);

// The upstream reply's rate-limit headers, names as received.
void copy_rate_limit_headers(const net::Headers& from, net::Headers& to);
std::vector<HeaderView> header_views(const net::Headers& headers);

// Seconds since `start` as the log lines print them.
float elapsed_since(std::chrono::steady_clock::time_point start);
std::size_t approximate_size(const ChatCompletionRequest& request);
std::string status_text(int status);

}  // namespace talvorin
