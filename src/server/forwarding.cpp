// The forwarding rules: which of a client's headers go on, and which credentials.
#include "server/forwarding.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "ascii.hpp"

namespace talvorin {

namespace {

// Headers the proxy sets itself, or that concern only the connection to the proxy.
constexpr net::NameSet kKeptBack{"connection",
                                 "keep-alive",
                                 "proxy-connection",
                                 "proxy-authorization",
                                 "proxy-authenticate",
                                 "te",
                                 "trailer",
                                 "transfer-encoding",
                                 "upgrade",
                                 "host",
                                 "content-length",
                                 "content-type",
                                 "expect",
                                 "accept-encoding",
                                 "cookie",
                                 "origin",
                                 "referer",
                                 "user-agent",
                                 "http2-settings"};

// The prefix tests match lower-case names only, unlike those for replies below. A leading colon
// marks an HTTP/2 pseudo-header, which describes the client's own request line.
bool kept_back(std::string_view name) {
    return kKeptBack.contains(name) || name.starts_with("x-talvorin-") || name.starts_with(':');
}

// Headers that may carry a key. They are sorted out from the rest so that a configured key can
// replace them all at once.
constexpr net::NameSet kCredentials{"authorization", "x-api-key", "api-key", "x-goog-api-key"};

bool credential(std::string_view name) {
    return kCredentials.contains(name);
}

// The names a `connection` header lists: hop-by-hop too, in lower case.
std::vector<std::string> connection_tokens(const net::Headers& headers) {
    // Reads each `connection` header, as there may be several, splits it at commas and trims
    // spaces and tabs. "Close, X-Foo ,," gives "close" and "x-foo"; empty items are skipped.
    std::vector<std::string> hop;
    for (const auto& h : headers) {
        if (!ascii::iequals(h.name, "connection")) continue;
        std::string_view v = h.value;
        while (!v.empty()) {
            auto comma = v.find(',');
            std::string_view token = v.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
                token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
                token.remove_suffix(1);
            if (!token.empty()) hop.push_back(ascii::lower(token));
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
    }
    return hop;
}

// Ignores case, because neither the reply's header names nor the configured ones are assumed to be
// in lower case.
bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return ascii::iequals(n, name); });
}

}  // namespace

namespace {

// Reply headers that belong to the upstream connection or to the provider's own origin. Passed on,
// a cookie or a transport security rule would be taken by a browser as coming from the proxy's
// host.
constexpr net::NameSet kReplyKeptBack{"connection",
                                      "keep-alive",
                                      "proxy-connection",
                                      "proxy-authenticate",
                                      "proxy-authorization",
                                      "te",
                                      "trailer",
                                      "transfer-encoding",
                                      "upgrade",
                                      "content-length",
                                      "vary",
                                      "alt-svc",
                                      "strict-transport-security",
                                      "set-cookie"};

}  // namespace

// Cross-origin headers are the proxy's to decide, and an upstream must not speak under the proxy's
// own prefix.
bool reply_header_kept_back(std::string_view name) {
    return kReplyKeptBack.contains(name) || ascii::starts_with_lower(name, "access-control-") ||
           ascii::starts_with_lower(name, "x-talvorin-");
}

// Appends to `to` and leaves what is there alone, so a caller that has set its own content type
// passes false for keep_content_type to avoid a second one.
void copy_reply_headers(const net::Headers& from, net::Headers& to,
                        const std::vector<std::string>& drop, bool keep_content_type) {
    std::vector<std::string> hop = connection_tokens(from);
    for (const auto& h : from) {
        if (reply_header_kept_back(h.name) || listed(hop, h.name) || listed(drop, h.name)) continue;
        if (!keep_content_type && ascii::iequals(h.name, "content-type")) continue;
        // A value no client could read as text is a broken header, not a provider's.
        if (!ascii::visible(h.value)) continue;
        to.push_back(h);
    }
}

// Sorts a client's request into what routing and the upstream call need: the query, the route
// choice, the credentials and the headers to forward. Credentials are kept apart because
// upstream_headers may replace them; a header that fits neither group is dropped.
ClientContext client_context(const net::Headers& headers, std::string_view target,
                             const std::vector<std::string>& drop) {
    ClientContext c;
    // Keeps the leading question mark, which with_query counts on.
    if (auto q = target.find('?'); q != std::string_view::npos) c.query = target.substr(q);
    // Names listed in `connection` are hop-by-hop too.
    std::vector<std::string> hop = connection_tokens(headers);
    if (const std::string* route = net::find_header(headers, "x-talvorin-route")) {
        // Case and outer blanks do not matter: " Local " becomes "local". A blank value ends up
        // empty and so counts as Invalid, which the handlers answer with 400; only a missing
        // header leaves the default choice.
        std::string v = ascii::lower(*route);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        c.route = v == "local"    ? RouteChoice::Local
                  : v == "remote" ? RouteChoice::Remote
                  : v == "auto"   ? RouteChoice::Auto
                                  : RouteChoice::Invalid;
    }
    for (const auto& h : headers) {
        // Tested first, so neither the connection tokens nor the drop list applies to a
        // credential.
        if (credential(h.name)) {
            // A value that is not visible ASCII cannot be a credential a provider accepts.
            if (ascii::visible(h.value)) c.credentials.push_back(h);
            continue;
        }
        if (kept_back(h.name)) continue;
        if (std::find(hop.begin(), hop.end(), h.name) != hop.end()) continue;
        if (std::find(drop.begin(), drop.end(), h.name) != drop.end()) continue;
        c.forwarded.push_back(h);
    }
    return c;
}

// A configured key takes the place of all client credentials, so a client's key never travels
// beside it. Without one, the client's own go through as they came. `source` may be null; when
// given, it is set to a string literal, so the view stays valid after the call.
net::Headers upstream_headers(const UpstreamSelection& selection, const ClientContext& client,
                              std::string_view* source) {
    net::Headers h;
    // Room for the two headers that may be added here, the key and the user agent.
    h.reserve(client.forwarded.size() + client.credentials.size() + 2);
    if (selection.api_key) {
        if (selection.auth_header == "x-api-key") {
            h.push_back({"x-api-key", *selection.api_key});
        } else {
            h.push_back({"authorization", fmt::format("Bearer {}", *selection.api_key)});
        }
        if (source) *source = "upstream-config";
    } else {
        h.insert(h.end(), client.credentials.begin(), client.credentials.end());
        if (source) *source = client.credentials.empty() ? "none" : "client-passthrough";
    }
    // The client's user agent was kept back earlier, so a configured one does not meet a
    // duplicate.
    if (selection.user_agent) h.push_back({"user-agent", *selection.user_agent});
    h.insert(h.end(), client.forwarded.begin(), client.forwarded.end());
    return h;
}

// Accepts application/json and any application type ending in "+json", in any case and with
// parameters: "application/vnd.api+json; charset=utf-8" passes. A missing header is refused.
bool json_content_type(const net::Headers& headers) {
    const std::string* ct = net::find_header(headers, "content-type");
    if (!ct) return false;
    std::string_view v = *ct;
    v = v.substr(0, v.find(';'));
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    constexpr std::string_view kApplication = "application/";
    if (!ascii::starts_with_lower(v, kApplication)) return false;
    std::string_view sub = v.substr(kApplication.size());
    // More than five characters are required, so a bare "application/+json" with no name before
    // the suffix fails.
    return ascii::iequals(sub, "json") ||
           (sub.size() > 5 && ascii::iequals(sub.substr(sub.size() - 5), "+json"));
}

// Carries the configured key alone: neither client credentials nor forwarded headers are added
// here.
net::Headers local_headers(const LlmConfig& llm) {
    net::Headers h;
    if (llm.api_key) h.push_back({"authorization", fmt::format("Bearer {}", *llm.api_key)});
    return h;
}

// Joins a client's query to a URL that may already have one: "/v1/messages?a=1" with "?beta=true"
// becomes "/v1/messages?a=1&beta=true". The query must start with its question mark, since that
// first character is cut off when joining.
std::string with_query(std::string url, std::string_view query) {
    // An empty query or a lone question mark adds nothing.
    if (query.size() <= 1) return url;
    if (url.find('?') != std::string::npos) {
        url += '&';
        url += query.substr(1);
    } else {
        url += query;
    }
    return url;
}

}  // namespace talvorin
