// Compact JSON writing for the bodies the proxy writes itself (errors, statistics, models).
#include "json_out.hpp"

#include <array>
#include <charconv>

namespace talvorin::json {
namespace {

// Bytes from 0x80 up are not marked, so UTF-8 text passes through unchanged.
constexpr std::array<bool, 256> make_escape_table() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}
constexpr auto kNeedsEscape = make_escape_table();

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
}

// `run` marks the first byte not yet written, so plain stretches are appended whole. For a"b the
// quote makes it write a and the escape, then move `run` to b, which the final append adds.
void append_escaped(std::string& out, std::string_view text) {
    const char* run = text.data();
    const char* end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (!kNeedsEscape[c]) continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(buf, 6);
            }
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
}

void append_u64(std::string& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace talvorin::json
