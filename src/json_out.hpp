// Compact JSON output helpers shared by every body the proxy writes itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvorin::json {

// Appends `text` as a JSON string literal, escaping quotes, backslashes and control bytes.
void append_string(std::string& out, std::string_view text);
// The same without the quotes: the text as it stands inside a JSON string.
void append_escaped(std::string& out, std::string_view text);
void append_u64(std::string& out, std::uint64_t v);
inline void append_bool(std::string& out, bool v) {
    out += v ? "true" : "false";
}

// Writes one object: `{` now, `}` when it goes; the caller gives the keys in the order wanted.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    // Writes the key and returns the output for its value.
    std::string& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        append_string(out_, k);
        out_ += ':';
        return out_;
    }
    void u64(std::string_view k, std::uint64_t v) { append_u64(key(k), v); }
    void str(std::string_view k, std::string_view v) { append_string(key(k), v); }
    void boolean(std::string_view k, bool v) { append_bool(key(k), v); }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace talvorin::json
