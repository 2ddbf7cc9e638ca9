// A short question to the local model server at its origin (a GET, or a JSON POST), its
// whole answer read: what discovery, the exact token count and `--check` ask it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "net/http_client.hpp"

namespace talvorin {

struct LocalAnswer {
    std::optional<int> status;  // none: no answer (refused, timed out, cut)
    std::string body;           // a 2xx answer's body
    bool ok() const { return status && *status >= 200 && *status < 300; }
};

// The time limits of a question: the connect limit of the local server, and `total_secs`
// for the whole exchange (0: the connect limit again).
net::RequestLimits local_ask_limits(const Config& config, std::uint64_t total_secs);

// Asks `path` at the origin of the local server's chat URL, with its key; `post` makes it a
// JSON POST of that body.
boost::asio::awaitable<LocalAnswer> ask_local(net::HttpClient& client, const Config& config,
                                              std::string_view path,
                                              std::optional<std::string> post,
                                              net::RequestLimits limits);

}  // namespace talvorin
