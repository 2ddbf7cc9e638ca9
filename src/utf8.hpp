// UTF-8 validation, one sequence at a time, and the lossy text form log lines use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvorin::utf8 {

// The length of the valid UTF-8 sequence that starts at `p` (a byte >= 0x80), or 0 when it
// is not one: overlong forms, surrogates and code points past U+10FFFF are invalid.
std::size_t sequence(const unsigned char* p, const unsigned char* end);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace talvorin::utf8
