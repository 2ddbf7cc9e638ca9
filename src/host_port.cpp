// Authority splitting.
#include "host_port.hpp"

namespace talvorin {

// Both fields are views into `authority`, which must outlive them. "[::1]:8080" gives host "::1"
// and port "8080". Only the shape is checked: "host:" passes with an empty port, and the port need
// not be a number.
std::optional<HostPort> split_host_port(std::string_view authority) {
    HostPort hp;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = authority.substr(1, close - 1);
        hp.bracketed = true;
        std::string_view rest = authority.substr(close + 1);
        if (rest.empty()) return hp;
        if (rest.front() != ':') return std::nullopt;
        hp.port = rest.substr(1);
        return hp;
    }
    auto colon = authority.find(':');
    if (colon == std::string_view::npos) {
        hp.host = authority;
        return hp;
    }
    if (authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    hp.host = authority.substr(0, colon);
    hp.port = authority.substr(colon + 1);
    return hp;
}

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    std::string_view rest = url;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        parts.scheme = url.substr(0, scheme);
        rest.remove_prefix(scheme + 3);
    }
    // The authority is cut off before the search for '@', so an '@' in a path or query is not
    // taken for userinfo.
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    parts.rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' divides: "user:p@ss@host" has the userinfo "user:p@ss".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.has_userinfo = true;
        parts.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    parts.authority = authority;
    return parts;
}

std::string redact_userinfo(std::string_view url) {
    auto parts = split_url(url);
    if (!parts.has_userinfo) return std::string(url);
    std::string out(url.substr(0, parts.userinfo.data() - url.data()));
    out += "***@";
    out += parts.authority;
    out += parts.rest;
    return out;
}

}  // namespace talvorin
