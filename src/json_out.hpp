// Compact JSON output helpers shared by every body the proxy writes itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvorin::json {

// Appends `text` as a JSON string literal, escaping quotes, backslashes and control bytes.
void append_string(std::string& out, std::string_view text);
void append_u64(std::string& out, std::uint64_t v);
inline void append_bool(std::string& out, bool v) {
    out += v ? "true" : "false";
}

}  // namespace talvorin::json
