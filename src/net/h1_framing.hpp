// The framing rules an HTTP/1.1 request head must meet before its body is read. A body is
// framed by Content-Length or by chunked coding, never both, and "chunked" alone is the
// coding taken: any other shape is read differently by some front-end or back-end, which is
// how a second request gets hidden inside the first.
#pragma once

#include <string_view>

#include "net/headers.hpp"

namespace talvorin::net {

enum class FramingFault {
    None,
    LengthAndCoding,  // Content-Length and Transfer-Encoding together
    UnknownCoding,    // Transfer-Encoding other than exactly "chunked"
    CodingInHttp10,   // HTTP/1.0 has no transfer codings
};

// The fault of a head's framing headers (names lower-case), or None.
FramingFault framing_fault(const Headers& headers, unsigned version);

std::string_view describe(FramingFault fault);

}  // namespace talvorin::net
