// The request head nearly every client sends, and the reply head nearly every server sends,
// read in one pass without the general parser:
// HTTP/1.0 or 1.1, token names, visible ASCII values, a body framed by Content-Length or none.
// Anything else (Transfer-Encoding, Upgrade, obs-fold, obs-text, a repeated Content-Length,
// bare LF line ends, a head not yet whole) is left to the general parser, which answers it as
// it always has: this reader accepts only what that parser accepts, with the same reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http.hpp"

namespace talvorin::net {

struct PlainHead {
    std::size_t size = 0;  // the head's bytes, its final blank line included
    unsigned version = 11;
    std::optional<std::uint64_t> content_length;
    bool keep_alive = true;
    bool expects_continue = false;  // the first Expect asks for "100-continue"
};

// Reads the head at the start of `data` into `req` (method, target, headers with lower-case
// names). Returns nothing, and leaves `req` to be cleared, when the head is not plain, not
// whole, or longer than `limit`.
std::optional<PlainHead> read_plain_head(std::string_view data, std::size_t limit, Request& req);

// A reply head of the same plain form, with a body of its own Content-Length: a status of 200
// to 599 other than 204 and 304.
struct PlainReply {
    std::size_t size = 0;
    int status = 0;
    unsigned version = 11;
    std::uint64_t content_length = 0;
    bool keep_alive = true;
};

// Reads the reply head at the start of `data`; the fields go into `headers` as sent (their
// names in their own case). Returns nothing, and leaves `headers` to be cleared, when the head
// is not plain, not whole, or longer than `limit`.
std::optional<PlainReply> read_plain_reply(std::string_view data, std::size_t limit,
                                           Headers& headers);

}  // namespace talvorin::net
