// JSON lexing for the typed decoder. Error texts follow serde_json's wording, which the
// proxy's clients already know from other servers of this protocol.
#include "json_reader.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <cstring>

namespace talvorin::json {
namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

// The returned '\0' may mean the end or a real zero byte in the input; callers that must know
// compare p_ with end_.
char Reader::skip_space() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
    return p_ == end_ ? '\0' : *p_;
}

// Counts lines from the start of the input, which costs time only when an error is reported. The
// column is the number of bytes between the last newline and p_, so it is 0 right after a newline.
std::string Reader::where() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    return fmt::format("at line {} column {}", line, p_ - line_start);
}

bool Reader::fail_syntax(std::string_view message) {
    // The first failure wins: later ones, raised while callers unwind, leave its message and kind
    // alone. Returning false lets callers fail and return in one statement.
    if (failed_) return false;
    failed_ = true;
    syntax_ = true;
    message_ = fmt::format("{} {}", message, where());
    return false;
}

bool Reader::fail_data(std::string_view path, std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    syntax_ = false;
    if (path.empty()) {
        message_ = fmt::format("{} {}", message, where());
    } else {
        message_ = fmt::format("{}: {} {}", path, message, where());
    }
    return false;
}

// Describing the value also reads past it, so the reported position is behind the value. If the
// value is itself malformed, that syntax error stands instead.
bool Reader::fail_type(std::string_view path, std::string_view what) {
    std::string got;
    if (!describe_value(got)) return false;
    return fail_data(path, fmt::format("invalid type: {}, expected {}", got, what));
}

bool Reader::eof(std::string_view context) {
    return fail_syntax(fmt::format("EOF while parsing {}", context));
}

bool Reader::consume_spaced(char c, std::string_view eof_context, std::string_view expected) {
    // The second test keeps the end marker '\0' from passing as a character that was found.
    if (peek() == c && p_ != end_) {
        ++p_;
        return true;
    }
    if (p_ == end_) return eof(eof_context);
    return fail_syntax(expected);
}

// Checks the JSON grammar by hand before converting, because from_chars alone would stop early at
// forms JSON forbids, such as "01", and still succeed. Without `convert` only `text` is set, and
// kind and value must not be read.
bool Reader::read_number(Number& out, bool convert) {
    const char* start = p_;
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
        negative = true;
        ++p_;
    }
    auto digits = [&] {
        const char* s = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ - s;
    };
    if (p_ == end_) return eof("a value");
    // A leading zero must stand alone: "0.5" and "-0" pass, "01" fails.
    if (*p_ == '0') {
        ++p_;
        if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail_syntax("invalid number");
    } else if (digits() == 0) {
        return fail_syntax("invalid number");
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
        integral = false;
        ++p_;
        // Input that ends after the point ("1.") is reported as cut short, while "1.x" is an
        // invalid number.
        if (digits() == 0) return p_ == end_ ? eof("a value") : fail_syntax("invalid number");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (digits() == 0) return p_ == end_ ? eof("a value") : fail_syntax("invalid number");
    }
    out.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    if (!convert) return true;
    // Integers without a sign go to `u`, negative ones to `i`. One that does not fit falls through
    // to the double below: 18446744073709551616, one more than `u` can hold, becomes F64.
    if (integral) {
        if (!negative) {
            auto r = std::from_chars(start, p_, out.u);
            if (r.ec == std::errc()) {
                out.kind = Number::Kind::U64;
                return true;
            }
        } else {
            auto r = std::from_chars(start, p_, out.i);
            if (r.ec == std::errc()) {
                out.kind = Number::Kind::I64;
                return true;
            }
        }
    }
    auto r = std::from_chars(start, p_, out.f);
    if (r.ec != std::errc() || !std::isfinite(out.f)) return fail_syntax("number out of range");
    out.kind = Number::Kind::F64;
    return true;
}

bool Reader::read_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) {
        // What remains is shorter than the word: "tr" is a cut-off true and reported as the end of
        // input, "tx" is a wrong word.
        if (std::memcmp(p_, word.data(), static_cast<std::size_t>(end_ - p_)) == 0) {
            return eof("a value");
        }
        return fail_syntax("expected ident");
    }
    if (std::memcmp(p_, word.data(), word.size()) != 0) return fail_syntax("expected ident");
    p_ += word.size();
    return true;
}

// Each nested object or array passes depth + 1, and the check comes before descending, so hostile
// or runaway nesting ends in an error rather than exhausting the stack.
bool Reader::skip_value(int depth) {
    char c = peek();
    switch (c) {
        case '"': {
            std::size_t n = 0;
            return scan_string(n);
        }
        case '{':
            if (depth >= kMaxDepth) return fail_syntax("recursion limit exceeded");
            ++p_;
            return object_members([&](std::string_view) { return skip_value(depth + 1); });
        case '[':
            if (depth >= kMaxDepth) return fail_syntax("recursion limit exceeded");
            ++p_;
            return array_items([&](std::size_t) { return skip_value(depth + 1); });
        case 't': return read_literal("true");
        case 'f': return read_literal("false");
        case 'n': return read_literal("null");
        default: {
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                // Skipped numbers are checked for grammar only, so 1e999 passes here although
                // converting it would fail.
                return read_number(n, false);
            }
            if (p_ == end_) return eof("a value");
            return fail_syntax("expected value");
        }
    }
}

// Consumes the value while naming it. `out` is set before some values are fully read, so it counts
// only when the result is true.
bool Reader::describe_value(std::string& out) {
    char c = peek();
    switch (c) {
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            out = fmt::format("string \"{}\"", s);
            return true;
        }
        case '{': out = "map"; return skip_value();
        case '[': out = "sequence"; return skip_value();
        case 't': out = "boolean `true`"; return read_literal("true");
        case 'f': out = "boolean `false`"; return read_literal("false");
        case 'n': out = "null"; return read_literal("null");
        default: {
            Number n;
            if (c == '-' || (c >= '0' && c <= '9')) {
                if (!read_number(n)) return false;
                // The kind comes from the conversion, so an integer too large for 64 bits is
                // described as floating point; others are shown as written.
                if (n.kind == Number::Kind::F64) {
                    out = fmt::format("floating point `{}`", n.f);
                } else {
                    out = fmt::format("integer `{}`", n.text);
                }
                return true;
            }
            if (p_ == end_) return eof("a value");
            return fail_syntax("expected value");
        }
    }
}

}  // namespace talvorin::json
