// A cursor over JSON text for single-pass reading: tokens, strings, numbers and skipped
// values, with errors that carry the key path and the line and column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace talvorin::json {

// A scalar number as JSON wrote it: an integer when it had no fraction or exponent and fits
// 64 bits, otherwise a double.
struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view text;
};

class Reader {
public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // The first failure, once one happened.
    bool failed() const { return failed_; }
    bool syntax_error() const { return syntax_; }
    const std::string& message() const { return message_; }

    // Skips white space and returns the next byte without consuming it (0 at the end).
    char peek() {
        if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return *p_;
        return skip_space();
    }
    const char* position() const { return p_; }
    void rewind(const char* to) { p_ = to; }

    // Structural helpers; each returns false after recording an error.
    bool consume(char c, std::string_view eof_context, std::string_view expected) {
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return consume_spaced(c, eof_context, expected);
    }
    // Iterates an object whose '{' was consumed: calls on_key(key) with the cursor at the
    // value; on_key must consume the value. A callback that takes a std::string_view gets the
    // key in place when it has no escapes (valid during the call); one that takes a
    // std::string gets a decoded copy.
    template <class F>
    bool object_members(F&& on_key);
    // Iterates an array whose '[' was consumed: calls on_item(index).
    template <class F>
    bool array_items(F&& on_item);

    bool read_string(std::string& out);
    // Reads a string as read_string does, without copying it when it needs no decoding: `out`
    // then points into the text, otherwise into `scratch`, which holds its decoded form.
    bool read_view(std::string_view& out, std::string& scratch);
    // Validates a string without keeping it; `decoded_length` receives its decoded size.
    bool scan_string(std::size_t& decoded_length);
    // With `convert` false only the syntax is checked: a relayed number may exceed what a
    // double holds.
    bool read_number(Number& out, bool convert = true);
    bool skip_value(int depth = 0);

    // Describes the value at the cursor for a type error and consumes it (serde's wording:
    // `string "x"`, `integer `5``, `sequence`, …). Returns false on a syntax error.
    bool describe_value(std::string& out);

    // Error recording: `path` is the key path of the offending value; the line and column
    // are those of the cursor.
    bool fail_syntax(std::string_view message);
    bool fail_data(std::string_view path, std::string_view message);
    // A type error for the value at the cursor: "invalid type: {value}, expected {what}".
    bool fail_type(std::string_view path, std::string_view what);
    bool eof(std::string_view context);

    static constexpr int kMaxDepth = 128;

private:
    char skip_space();
    // read_view's way for a string with escapes or multi-byte characters, kept out of line.
    [[gnu::noinline]] bool read_decoded(std::string_view& out, std::string& scratch);
    bool consume_spaced(char c, std::string_view eof_context, std::string_view expected);
    template <bool Keep>
    bool string_body(std::string* out, std::size_t& length);
    template <bool Keep>
    int string_stop(std::string* out, const char*& run, std::size_t& saved);
    bool hex4(std::uint32_t& v);
    bool read_literal(std::string_view word);
    std::string where() const;

    const char* begin_;
    const char* p_;
    const char* end_;
    bool failed_ = false;
    bool syntax_ = false;
    std::string message_;
};

template <class F>
bool Reader::object_members(F&& on_key) {
    char c = peek();
    if (c == '}') {
        ++p_;
        return true;
    }
    std::string scratch;
    for (;;) {
        c = peek();
        if (c != '"') {
            if (p_ == end_) return eof("an object");
            return fail_syntax("key must be a string");
        }
        if constexpr (std::is_invocable_v<F&, std::string_view>) {
            std::string_view key;
            if (!read_view(key, scratch)) return false;
            if (!consume(':', "an object", "expected `:`")) return false;
            if (!on_key(key)) return false;
        } else {
            if (!read_string(scratch)) return false;
            if (!consume(':', "an object", "expected `:`")) return false;
            if (!on_key(scratch)) return false;
        }
        c = peek();
        if (c == ',') {
            ++p_;
            if (peek() == '}') return fail_syntax("trailing comma");
            continue;
        }
        if (c == '}') {
            ++p_;
            return true;
        }
        if (p_ == end_) return eof("an object");
        return fail_syntax("expected `,` or `}`");
    }
}

template <class F>
bool Reader::array_items(F&& on_item) {
    char c = peek();
    if (c == ']') {
        ++p_;
        return true;
    }
    for (std::size_t i = 0;; ++i) {
        if (!on_item(i)) return false;
        c = peek();
        if (c == ',') {
            ++p_;
            if (peek() == ']') return fail_syntax("trailing comma");
            continue;
        }
        if (c == ']') {
            ++p_;
            return true;
        }
        if (p_ == end_) return eof("a list");
        return fail_syntax("expected `,` or `]`");
    }
}

}  // namespace talvorin::json
