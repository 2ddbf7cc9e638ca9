#include "net/h1_framing.hpp"

#include <algorithm>

#include "ascii.hpp"

namespace talvorin::net {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

FramingFault framing_fault(const Headers& headers, unsigned version) {
    bool length = false;
    int codings = 0;
    bool only_chunked = true;
    for (const auto& h : headers) {
        if (h.name == "content-length") {
            length = true;
        } else if (h.name == "transfer-encoding") {
            // Every field counts: "chunked" in two fields is "chunked, chunked".
            ++codings;
            only_chunked = only_chunked && ascii::iequals(trim(h.value), "chunked");
        }
    }
    if (codings == 0) return FramingFault::None;
    if (length) return FramingFault::LengthAndCoding;
    if (version < 11) return FramingFault::CodingInHttp10;
    if (codings > 1 || !only_chunked) return FramingFault::UnknownCoding;
    return FramingFault::None;
}

std::string_view describe(FramingFault fault) {
    switch (fault) {
        case FramingFault::None: return "none";
        case FramingFault::LengthAndCoding: return "content-length with transfer-encoding";
        case FramingFault::UnknownCoding: return "transfer-encoding other than chunked";
        case FramingFault::CodingInHttp10: return "transfer-encoding in HTTP/1.0";
    }
    return "unknown";
}

}  // namespace talvorin::net

namespace talvorin::net {
namespace {

// A hex digit's value, or -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool token_char(char c) {
    return ascii::is_alnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads the hex digits at the start of `s` into `value`; how many there were, 0 for none or
// for a size past 64 bits.
std::size_t read_hex(std::string_view s, std::uint64_t& value) {
    value = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        int d = hex_value(s[i]);
        if (d < 0) break;
        if (value >> 60 != 0) return 0;
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return i;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

std::size_t skip_token(std::string_view s, std::size_t i) {
    while (i < s.size() && token_char(s[i])) ++i;
    return i;
}

// The end of the quoted string that opens at `i`, or npos.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
    auto text = [](char c) {
        auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 0x20 && u != 0x7f);
    };
    for (++i; i < s.size(); ++i) {
        if (s[i] == '"') return i + 1;
        if (s[i] == '\\') ++i;
        if (i == s.size() || !text(s[i])) return std::string_view::npos;
    }
    return std::string_view::npos;
}

// `*( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )`
bool chunk_extensions(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        i = skip_blanks(s, i);
        if (i == s.size() || s[i] != ';') return false;
        i = skip_blanks(s, i + 1);
        std::size_t name_end = skip_token(s, i);
        if (name_end == i) return false;
        i = skip_blanks(s, name_end);
        if (i == s.size() || s[i] != '=') {
            i = name_end;
            continue;
        }
        i = skip_blanks(s, i + 1);
        std::size_t value_end = i < s.size() && s[i] == '"' ? skip_quoted(s, i) : skip_token(s, i);
        if (value_end == std::string_view::npos || value_end == i) return false;
        i = value_end;
    }
    return true;
}

// Trailer fields, CRLF apart: `name ":" value` with a token name and a value of visible
// characters, spaces and tabs (no folded lines).
bool trailer_fields(std::string_view s) {
    while (!s.empty()) {
        auto end = s.find("\r\n");
        std::string_view field = s.substr(0, end);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
        std::size_t name_end = skip_token(field, 0);
        if (name_end == 0 || name_end == field.size() || field[name_end] != ':') return false;
        for (char c : field.substr(name_end + 1)) {
            auto u = static_cast<unsigned char>(c);
            if (c != '\t' && (u < 0x20 || u == 0x7f)) return false;
        }
        if (end == std::string_view::npos) break;
    }
    return true;
}

}  // namespace

std::size_t ChunkedDecoder::fail(std::string_view why, std::size_t taken) {
    state_ = State::Failed;
    error_ = why;
    held_.clear();
    held_.shrink_to_fit();
    return taken;
}

std::optional<std::string_view> ChunkedDecoder::take_line(std::string_view in, std::size_t& taken,
                                                          std::string_view end) {
    std::string_view rest = in.substr(taken);
    if (held_.empty()) {
        auto at = rest.find(end);
        if (at != std::string_view::npos && at <= max_line_) {
            taken += at + end.size();
            return rest.substr(0, at);
        }
        if (at != std::string_view::npos || rest.size() > max_line_) {
            fail("chunk framing too long", taken);
            return std::nullopt;
        }
        held_.assign(rest);
        taken = in.size();
        return std::nullopt;
    }
    // The end may straddle what was held and what came.
    std::size_t before = held_.size();
    std::size_t from = before >= end.size() ? before - (end.size() - 1) : 0;
    std::size_t add = std::min(rest.size(), max_line_ + end.size() - before);
    held_.append(rest.substr(0, add));
    auto at = held_.find(end, from);
    if (at == std::string::npos || at > max_line_) {
        if (at != std::string::npos || held_.size() > max_line_) {
            fail("chunk framing too long", taken);
            return std::nullopt;
        }
        taken = in.size();
        return std::nullopt;
    }
    taken += at + end.size() - before;
    held_.resize(at);
    return std::string_view(held_);
}

bool ChunkedDecoder::size_line(std::string_view line) {
    std::size_t digits = read_hex(line, left_);
    return digits > 0 && chunk_extensions(line.substr(digits));
}

std::size_t ChunkedDecoder::feed(std::string_view in, std::string& out) {
    std::size_t taken = 0;
    while (taken < in.size()) {
        switch (state_) {
            case State::Size: {
                // The usual size line, whole in this piece and without extensions.
                std::string_view rest = in.substr(taken);
                std::size_t digits = held_.empty() ? read_hex(rest, left_) : 0;
                if (digits > 0 && digits + 1 < rest.size() && rest[digits] == '\r' &&
                    rest[digits + 1] == '\n') {
                    taken += digits + 2;
                } else {
                    auto line = take_line(in, taken, "\r\n");
                    if (!line) return taken;
                    bool good = size_line(*line);
                    held_.clear();
                    if (!good) return fail("bad chunk size line", taken);
                }
                if (left_ == 0) {
                    held_ = "\r\n";  // the size line's end: the trailer section may end at once
                    state_ = State::Trailers;
                } else {
                    state_ = State::Data;
                }
                break;
            }
            case State::Data: {
                auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - taken));
                out.append(in.data() + taken, n);
                taken += n;
                left_ -= n;
                if (left_ == 0) state_ = State::DataCr;
                break;
            }
            case State::DataCr:
            case State::DataLf:
                if (in[taken] != (state_ == State::DataCr ? '\r' : '\n'))
                    return fail("chunk data not followed by CRLF", taken);
                ++taken;
                state_ = state_ == State::DataCr ? State::DataLf : State::Size;
                break;
            case State::Trailers: {
                auto section = take_line(in, taken, "\r\n\r\n");
                if (!section) return taken;
                std::string_view fields =
                    section->substr(std::min<std::size_t>(2, section->size()));
                bool good = trailer_fields(fields);
                held_.clear();
                held_.shrink_to_fit();
                if (!good) return fail("bad trailer field", taken);
                state_ = State::Done;
                return taken;
            }
            case State::Done:
            case State::Failed: return taken;
        }
    }
    return taken;
}

}  // namespace talvorin::net
