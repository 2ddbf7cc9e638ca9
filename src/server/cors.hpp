// Which browser origins and Host names may drive the proxy, and the cross-origin headers.
#pragma once

#include <string_view>

#include "config.hpp"

namespace talvorin {

// An Origin is allowed when it is a loopback origin (http or https, any port), listed in
// `server.cors_allowed_origins`, or that list holds "*".
bool origin_allowed(std::string_view origin, const ServerConfig& server);

// Guards against DNS rebinding while bound to a loopback address: the Host must name
// localhost, 127.0.0.1, [::1], the bind address, or an entry of `server.allowed_hosts`.
// `bind_loopback` false skips the check.
bool host_allowed(std::string_view host, bool bind_loopback, std::string_view bind_host,
                  const ServerConfig& server);

inline constexpr std::string_view kVary =
    "origin,access-control-request-method,access-control-request-headers";

}  // namespace talvorin
