// JSON string text as the guard meets it in raw bodies and events: escaping a value for one or
// two levels of string nesting, decoding escaped content with a map back to the raw offsets,
// and a walk over the string values of a document with the path that leads to each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::guard {

// `text` written as the content of a JSON string (no quotes around it).
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text, int levels = 1);

// The decoded content of a raw JSON string body (between its quotes). `raw_offsets`, when
// given, receives for each decoded byte the offset of the raw byte it came from, plus one
// entry for the end. A malformed escape is kept as written.
std::string decode_content(std::string_view raw, std::vector<std::uint32_t>* raw_offsets = nullptr);

// Whether the bytes before `pos` end in an odd run of backslashes (the byte at `pos` is then
// escaped).
bool escaped_at(std::string_view raw, std::size_t pos);

// Follows decoded string content that may itself be JSON text (tool-call arguments): whether
// a position is inside a string of that inner document.
class InnerJson {
public:
    void feed(char decoded);
    // 2 inside a string of an inner JSON document, else 1.
    int levels() const { return mode_ == Mode::Json && in_string_ ? 2 : 1; }

private:
    enum class Mode : std::uint8_t { Unknown, Text, Json };
    Mode mode_ = Mode::Unknown;
    bool in_string_ = false;
    bool escape_ = false;
};

// One string value of a document: the path of keys and array indices leading to it
// ("choices/0/delta/content") and its raw content (between the quotes) by offset.
struct StringValue {
    std::string path;
    std::size_t begin = 0;
    std::size_t end = 0;
};
// The string values of `doc` in document order (keys excluded). A document that is not JSON
// yields what was read before the fault.
std::vector<StringValue> string_values(std::string_view doc);

}  // namespace talvorin::guard
