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

// The parts of "scheme://userinfo@authority/path?query#fragment", each a view into the URL.
struct UrlParts {
    std::string_view scheme;    // as written, without "://"; empty when there is none
    std::string_view userinfo;  // without its '@'
    bool has_userinfo = false;
    std::string_view authority;  // host and port, brackets kept
    std::string_view rest;       // from the first '/', '?' or '#' after the authority on
    // The URL up to the end of its authority ("scheme://userinfo@authority").
    std::string_view origin(std::string_view url) const {
        return url.substr(0, url.size() - rest.size());
    }
};
UrlParts split_url(std::string_view url);

// `url` as it may be shown (replies, logs, /stats): userinfo ("user:KEY@") written as "***@".
std::string redact_userinfo(std::string_view url);

}  // namespace talvorin
