#include "net/h1_framing.hpp"

#include "ascii.hpp"

namespace talvorin::net {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

FramingFault framing_fault(const Headers& headers, unsigned version) {
    bool length = false;
    int codings = 0;
    bool only_chunked = true;
    for (const auto& h : headers) {
        if (h.name == "content-length") {
            length = true;
        } else if (h.name == "transfer-encoding") {
            // Every field counts: "chunked" in two fields is "chunked, chunked".
            ++codings;
            only_chunked = only_chunked && ascii::iequals(trim(h.value), "chunked");
        }
    }
    if (codings == 0) return FramingFault::None;
    if (length) return FramingFault::LengthAndCoding;
    if (version < 11) return FramingFault::CodingInHttp10;
    if (codings > 1 || !only_chunked) return FramingFault::UnknownCoding;
    return FramingFault::None;
}

std::string_view describe(FramingFault fault) {
    switch (fault) {
        case FramingFault::None: return "none";
        case FramingFault::LengthAndCoding: return "content-length with transfer-encoding";
        case FramingFault::UnknownCoding: return "transfer-encoding other than chunked";
        case FramingFault::CodingInHttp10: return "transfer-encoding in HTTP/1.0";
    }
    return "unknown";
}

}  // namespace talvorin::net
