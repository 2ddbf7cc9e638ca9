// A label value of the Prometheus text format: backslash, double quote and line feed escaped.
#pragma once

#include <string>
#include <string_view>

namespace talvorin {

inline void append_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

inline std::string label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    append_label_value(out, value);
    return out;
}

}  // namespace talvorin
