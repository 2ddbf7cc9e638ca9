// What a relay passes on from the client besides the body, and the headers each model
// endpoint gets: end-to-end headers forwarded, hop-by-hop ones and the proxy's own kept back,
// credentials by the upstream's configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "net/headers.hpp"

namespace talvorin {

// The route a client asks for with `x-talvorin-route`.
enum class RouteChoice { Auto, Local, Remote, Invalid };

struct ClientContext {
    net::Headers credentials;  // authorization, x-api-key, api-key, x-goog-api-key as sent
    net::Headers forwarded;    // the other end-to-end headers, for remote upstreams
    std::string query;         // "?…" as received, or empty
    RouteChoice route = RouteChoice::Auto;
};

// Splits the client's headers by the forwarding rules; `drop` names further headers to keep
// back (lower case).
ClientContext client_context(const net::Headers& headers, std::string_view target,
                             const std::vector<std::string>& drop);

// The headers sent to a remote upstream: the configured key (and none of the client's
// credentials), else the client's credentials; the configured user agent; the forwarded
// headers. `source` receives "upstream-config", "client-passthrough" or "none".
net::Headers upstream_headers(const UpstreamSelection& selection, const ClientContext& client,
                              std::string_view* source = nullptr);

// Whether a request's content type is application/json or application/*+json (parameters
// ignored).
bool json_content_type(const net::Headers& headers);

// The headers the local server gets: its key, when one is configured.
net::Headers local_headers(const LlmConfig& llm);

// The reply headers the proxy never relays: hop-by-hop ones, those it writes itself
// (framing, cross-origin, its own x-talvorin-*), those about the upstream's own transport
// (alt-svc, strict-transport-security) and set-cookie (cookies are never sent upstream, and
// one set through the proxy would land on the proxy's own origin).
bool reply_header_kept_back(std::string_view name);

// Copies an upstream reply's end-to-end headers, names and values as received: all but the
// kept-back ones, those its `connection` header lists, those in `drop` (lower case) and, unless
// `keep_content_type`, its content type (the relay then writes its own).
void copy_reply_headers(const net::Headers& from, net::Headers& to,
                        const std::vector<std::string>& drop, bool keep_content_type = false);

// `url` with the client's query string appended.
std::string with_query(std::string url, std::string_view query);

}  // namespace talvorin
