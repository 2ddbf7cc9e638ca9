// Where the secret guard meets the request path: the review of a remote-bound request once
// its route is planned, the redaction of a body as it is sent remote, and the restoring of
// placeholders in a reply.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "server/routing.hpp"
#include "types.hpp"

namespace talvorin {

// Scans a request that the plan may send remote. Findings are counted and logged (rules and
// counts, never a value) and decide by their strongest action: redact and log leave the plan
// as it is (its remote attempts are redacted as they are sent), local re-plans the request
// for the local model with no remote fallback, block answers 403 — which is returned.
std::optional<net::Response> guard_request(const Config& config,
                                           const ChatCompletionRequest& request,
                                           const ClientContext& client, RoutePlan& plan);

// The scan of a passed-through body (a batch, an upload): its secrets redacted in place, or
// the 403 a blocking rule answers (a rule that keeps a request local blocks it: nothing local
// serves these paths). `header` receives the value of `x-talvorin-guard` when it found any.
std::optional<net::Response> guard_passthrough(const Config& config, Protocol family,
                                               std::string& body, std::string& header);

// The body a remote attempt sends: `body` with the secrets the plan's verdict redacts
// replaced by their placeholders.
std::string guard_body(const RoutePlan& plan, std::string body);

// Restores the placeholders in a buffered reply body when the plan asks for it.
void guard_reply(const RoutePlan& plan, std::string& body);

// A streamed reply body with its placeholders restored, when the plan asks for it.
std::unique_ptr<net::BodyStream> guard_stream(const RoutePlan& plan,
                                              std::unique_ptr<net::BodyStream> body);

}  // namespace talvorin
