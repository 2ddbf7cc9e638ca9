// Origin and Host rules. Ports are ignored; names compare without regard to ASCII case.
#include "server/cors.hpp"

#include "host_port.hpp"

#include "ascii.hpp"

#include <algorithm>

namespace talvorin {
namespace {

using ascii::iequals;

// The IPv6 address is compared with its brackets, since strip_port leaves them on.
bool is_loopback_name(std::string_view host) {
    return iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// "name:port" or "[v6]:port" without the port.
std::string_view strip_port(std::string_view authority) {
    // Text that does not split, or whose port is not all digits, comes back whole and so fails to
    // match a plain name.
    auto split = split_host_port(authority);
    if (!split || split->port.find_first_not_of("0123456789") != std::string_view::npos) {
        return authority;
    }
    // No port and no colon: cutting one more character would eat into the name. "localhost:" does
    // lose its colon.
    if (split->port.empty() && !authority.ends_with(':')) return authority;
    return authority.substr(0, authority.size() - split->port.size() - 1);
}

}  // namespace

// Configured entries must equal the origin exactly, scheme, case and port included; only the
// loopback test ignores the port.
bool origin_allowed(std::string_view origin, const ServerConfig& server) {
    for (const auto& allowed : server.cors_allowed_origins) {
        if (allowed == "*" || allowed == origin) return true;
    }
    auto parts = split_url(origin);
    if (parts.scheme != "http" && parts.scheme != "https") return false;
    if (parts.has_userinfo || !parts.rest.empty()) return false;
    return is_loopback_name(strip_port(parts.authority));
}

bool host_allowed(std::string_view host, bool bind_loopback, std::string_view bind_host,
                  const ServerConfig& server) {
    if (!bind_loopback) return true;
    auto name = strip_port(host);
    // Refused before the comparisons, so an empty name cannot equal an empty bind address.
    if (name.empty()) return false;
    if (is_loopback_name(name) || iequals(name, bind_host)) return true;
    // Entries lose their port too, so "proxy.lan:8080" admits proxy.lan on any port.
    return std::any_of(server.allowed_hosts.begin(), server.allowed_hosts.end(),
                       [&](const std::string& h) { return iequals(strip_port(h), name); });
}

}  // namespace talvorin
