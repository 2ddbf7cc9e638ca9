// Splitting "host:port" authorities, IPv6 literals in brackets included, and showing URLs
// without the credentials they may hold.
#pragma once

#include <optional>
#include <string>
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

// `url` as it may be shown (replies, logs, /stats): userinfo ("user:KEY@") written as "***@".
std::string redact_userinfo(std::string_view url);

}  // namespace talvorin
