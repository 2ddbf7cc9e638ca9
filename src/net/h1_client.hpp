// Plain-HTTP/1.1 upstream exchanges on our own connections: a keep-alive pool per worker
// context and origin, the request written in one send, the reply read with large reads and
// parsed in place. Only the client includes this.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace talvorin::net {

// A plain-HTTP URL split once for the pool and the request line.
struct HttpTarget {
    std::string host;         // as connected to: an address or a name, without brackets
    std::string port;         // "80" when the URL names none
    std::string host_header;  // the URL's authority, as the Host header sends it
    std::string path;         // path and query, "/" at least
};

// The parts of an http:// URL; nothing for another scheme, user information or a malformed
// authority (libcurl handles or refuses those).
std::optional<HttpTarget> parse_http_url(std::string_view url);

struct H1Options {
    std::uint64_t idle_secs = 30;  // pooled connections idle longer are closed
    std::uint64_t keepalive_secs = 15;
};

// Sends one request on a pooled (or new) connection of `context` and waits for the reply
// head. Runs on the thread of `context`. A pooled connection that turns out to have been
// closed by the server (the write fails, or it ends before any byte of a reply) is replaced
// and the request sent once more on a new one.
boost::asio::awaitable<std::expected<ClientResponse, HttpError>> h1_exchange(
    boost::asio::io_context& context, H1Options options, std::shared_ptr<const HttpTarget> target,
    std::string_view url, std::string_view method, const Headers& headers, std::string body,
    RequestLimits limits);

}  // namespace talvorin::net
