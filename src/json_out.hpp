// Compact JSON output helpers shared by every body the proxy writes itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace talvorin::json {

// Appends `text` as a JSON string literal, escaping quotes, backslashes and control bytes.
void append_string(std::string& out, std::string_view text);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// Shortest decimal that reads back as the same value, always with a fraction or exponent.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
// Writes a JSON value with every object's keys in ascending byte order.
void append_sorted(std::string& out, const boost::json::value& v);

}  // namespace talvorin::json
