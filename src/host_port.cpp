// Authority splitting.
#include "host_port.hpp"

namespace talvorin {

// Splits an authority into views of the caller's text, which must outlive the result, and
// separately masks credentials in URLs. Ports are not checked for digits, and "host:" gives the
// same empty port as "host".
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
    // A second colon means an unbracketed IPv6 literal such as "::1", where host and port cannot
    // be told apart.
    if (authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    hp.host = authority.substr(0, colon);
    hp.port = authority.substr(colon + 1);
    return hp;
}

std::string redact_userinfo(std::string_view url) {
    auto scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    // Searching only the authority ignores an "@" in a path or query; the last one counts, as a
    // password may hold others.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += "***";
    out += url.substr(start + at);
    return out;
}

}  // namespace talvorin
