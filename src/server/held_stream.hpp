// A local stream's reply held back until its first event: a model server answers its head
// before it has a slot or a token, and refuses an over-long prompt inside that 200. What the
// first event says decides, before any byte reaches the client, whether the stream is
// relayed or falls back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "error.hpp"
#include "net/http_client.hpp"
#include "server/local_reply.hpp"

namespace talvorin {

struct HeldOpening {
    StreamOpening opening;             // Content, Error or Empty when the bytes decided
    std::string bytes;                 // what was read, to be relayed first
    std::optional<HttpError> failure;  // the body failed (or timed out) before deciding
};

// Reads `reply` until its first event decides (or the body ends or fails).
boost::asio::awaitable<HeldOpening> hold_until_first_event(net::ClientResponse& reply);

// `reply` with `held` given back as its first bytes.
net::ClientResponse with_held(net::ClientResponse reply, std::string held);

}  // namespace talvorin
