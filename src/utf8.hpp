// UTF-8 validation, one sequence at a time, and the lossy text form log lines use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvorin::utf8 {

// The length of the valid UTF-8 sequence that starts at `p` (a byte >= 0x80), or 0 when it
// is not one: overlong forms, surrogates and code points past U+10FFFF are invalid.
std::size_t sequence(const unsigned char* p, const unsigned char* end);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF).
void append(std::string& out, std::uint32_t cp);
// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace talvorin::utf8
