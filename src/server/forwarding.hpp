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

// `url` with the client's query string appended.
std::string with_query(std::string url, std::string_view query);

}  // namespace talvorin
