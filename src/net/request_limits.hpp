// How long one outgoing request may take, kept apart from the client so that the routing
// decision can set it without the I/O headers.
#pragma once

#include <cstdint>

namespace talvorin::net {

// Time limits of one request in seconds; zero means none. A stream has no total limit: it
// is bounded by its first byte and by its pauses instead.
struct RequestLimits {
    std::uint64_t total_secs = 0;
    std::uint64_t connect_secs = 10;
    std::uint64_t first_byte_secs = 0;  // until the reply head
    std::uint64_t idle_secs = 0;        // no reply bytes for that long while the body arrives
    // A server that answers its head before it has anything to say (a model server queueing
    // the request for a slot): the first-byte limit runs on, from the request's start to its
    // first body bytes, and the idle limit starts after them.
    bool first_byte_in_body = false;
};

}  // namespace talvorin::net
