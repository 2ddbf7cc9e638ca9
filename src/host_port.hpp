// Splitting "host:port" authorities, IPv6 literals in brackets included.
#pragma once

#include <optional>
#include <string_view>

namespace talvorin {

struct HostPort {
    std::string_view host;  // without brackets
    std::string_view port;  // empty when absent
    bool bracketed = false;
};

// "host", "host:port", "[v6]" or "[v6]:port". Empty for any other shape: an unbracketed host
// holding a colon, an unclosed bracket, or text after "]" other than ":port".
std::optional<HostPort> split_host_port(std::string_view authority);

}  // namespace talvorin
