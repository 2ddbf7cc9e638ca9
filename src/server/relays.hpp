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

// What a relay passes on from the client besides the body.
struct ClientContext {
    net::Headers credentials;  // authorization, x-api-key, api-key, x-goog-api-key as sent
    net::Headers forwarded;    // the other end-to-end headers, for remote upstreams
    std::string query;         // "?…" as received, or empty
};

// Splits the client's headers by the forwarding rules; `drop` names further headers to keep
// back (lower case).
ClientContext client_context(const net::Headers& headers, std::string_view target,
                             const std::vector<std::string>& drop);

boost::asio::awaitable<RelayResult> local_llm_passthrough(std::shared_ptr<const AppState> state,
                                                          std::string body, std::string query);
boost::asio::awaitable<RelayResult> upstream_passthrough(std::shared_ptr<const AppState> state,
                                                         std::string body, std::string model,
                                                         ClientContext client);
boost::asio::awaitable<RelayResult> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, std::string body, std::string model,
    std::size_t text_bytes, ClientContext client);
boost::asio::awaitable<RelayResult> stream_chat_completions(std::shared_ptr<const AppState> state,
                                                            ChatCompletionRequest request,
                                                            ClientContext client);

// --- shared by the relays ---

// "prompt_tokens" and "completion_tokens" under "usage" when the body is JSON; each 0 unless
// a non-negative integer. Empty when the body is not JSON.
std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_body(std::string_view body);

// The headers sent to a remote upstream: the configured key (and none of the client's
// credentials), else the client's credentials; the configured user agent; the forwarded
// headers. `source` receives "upstream-config", "client-passthrough" or "none".
net::Headers upstream_headers(const UpstreamSelection& selection, const ClientContext& client,
                              std::string_view* source = nullptr);

// `url` with the client's query string appended.
std::string with_query(std::string url, std::string_view query);

// The upstream reply's headers that clients read: rate limits, request ids, provider
// headers and retry advice, names as received.
void copy_reply_headers(const net::Headers& from, net::Headers& to);
std::vector<HeaderView> header_views(const net::Headers& headers);

// Seconds since `start` as the log lines print them.
float elapsed_since(std::chrono::steady_clock::time_point start);
std::size_t approximate_size(const ChatCompletionRequest& request);
std::string status_text(int status);

}  // namespace talvorin
