// The /v1/ paths no model endpoint serves (batches, files, stored responses, audio, images,
// moderations...), relayed byte for byte to the upstream of their family: /v1/messages/… to
// the Messages upstream, the others to the upstream that lists the body's model, else to
// server.upstream_url.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "config.hpp"
#include "net/http.hpp"
#include "server/app_state.hpp"

namespace talvorin {

// Where a pass-through path goes: its family's protocol (whose error shape its refusals take)
// and the upstream chosen for it, if any.
struct PassthroughTarget {
    Protocol family = Protocol::Chat;  // Messages, or Chat for the OpenAI-style rest
    std::optional<UpstreamSelection> upstream;
};

// Whether the pass-through serves `path` (no query): under /v1/, and neither a model
// endpoint's path nor the proxy's own /v1/models.
bool passthrough_path(std::string_view path);

// The family and upstream of a pass-through request: `model` is the body's `model`, when it
// has one.
PassthroughTarget passthrough_target(const Config& config, std::string_view path,
                                     std::string_view model);

// Relays one request. `meter` (may be null) is told the route and the time spent waiting.
boost::asio::awaitable<net::Response> passthrough(std::shared_ptr<const AppState> state,
                                                  net::Request request, RequestMeter* meter);

}  // namespace talvorin
