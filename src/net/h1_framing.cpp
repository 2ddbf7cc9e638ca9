/*
 * Judges how a message's headers frame its body, then turns body bytes arriving in arbitrary
 * pieces into plain content. BodyReader settles on one way of finding the body's end and, for a
 * chunked body, hands each piece to ChunkedDecoder. The decoder is a state machine over size line,
 * data, closing CRLF and trailers: a line cut off by the end of a piece waits in held_, and left_
 * counts the data still due. Pieces must be fed in order, and the number of bytes taken tells
 * where the body stopped.
 */
#include "net/h1_framing.hpp"

#include <algorithm>
#include <array>

#include "ascii.hpp"

namespace talvorin::net {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Names are compared as they stand, so they must already be in lower case. HTTP/1.1 is passed as
// 11.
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
    // The order of the tests picks the fault reported: an HTTP/1.0 message with both fields gives
    // LengthAndCoding, not CodingInHttp10.
    if (length) return FramingFault::LengthAndCoding;
    if (version < 11) return FramingFault::CodingInHttp10;
    // One field holding "gzip, chunked" ends here too, since its whole trimmed value has to be the
    // single word.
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

// The value of each byte as a hex digit, or -1.
constexpr auto kHex = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
    return t;
}();

int hex_value(char c) {
    // Plain char may be signed, and without the cast a byte such as 0xe9 could become a negative
    // index.
    return kHex[static_cast<unsigned char>(c)];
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
        // A bit set in the top four would be shifted out by another digit. Sixteen f's still fit
        // and a seventeenth digit gives 0, while leading zeros cost nothing.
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
        // Steps over the backslash so that an escaped quote does not end the string. A backslash
        // in last place leaves i at s.size(), which must be tested before s[i] is read.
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
            // Goes back to before the blanks, so that they count only if another ";" follows. For
            // ";a " this returns to 2, and the next round finds a blank with no ";" after it and
            // refuses the line.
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

// A trailer field: `name ":" value`, a token name and a value of visible characters, spaces
// and tabs (a folded line is refused).
bool trailer_field(std::string_view field) {
    std::size_t name_end = skip_token(field, 0);
    // A folded line starts with a blank, so its name is empty. The empty line that ends the
    // trailers fails here as well, which is why feed tests for it separately.
    if (name_end == 0 || name_end == field.size() || field[name_end] != ':') return false;
    for (char c : field.substr(name_end + 1)) {
        auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u == 0x7f)) return false;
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

// Returns the next line without its CRLF. Nothing comes back when the line is unfinished, its
// start then being kept in held_, or when it was refused, state_ then being Failed; feed returns
// in both cases. The view may point into held_, so the caller must finish with it before clearing
// held_, and must clear held_ before the next line.
std::optional<std::string_view> ChunkedDecoder::take_line(std::string_view in, std::size_t& taken) {
    std::string_view rest = in.substr(taken);
    auto nl = rest.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
        if (held_.size() + rest.size() > max_line_) {
            fail("chunk framing too long", taken);
        } else {
            held_.append(rest);
            taken = in.size();
        }
        return std::nullopt;
    }
    taken += nl + 1;
    if (held_.empty()) {
        line = rest.substr(0, nl);
    } else {
        // One byte past the limit is enough to fail the length test, so an overlong line is not
        // copied whole.
        held_.append(rest.substr(0, std::min(nl, max_line_ + 1)));
        line = held_;
    }
    if (line.size() > max_line_) {
        fail("chunk framing too long", taken);
        return std::nullopt;
    }
    if (line.empty() || line.back() != '\r') {
        fail("chunk framing line not ended by CRLF", taken);
        return std::nullopt;
    }
    return line.substr(0, line.size() - 1);
}

// Fast path for chunks whose size line lies whole in the piece and has no extensions; state_ must
// be Size and held_ empty. For "5\r\nhello\r\n0\r\n\r\n" it appends hello, moves taken to 10,
// reads the zero size and returns 13 in Trailers, leaving the final CRLF to feed.
std::size_t ChunkedDecoder::whole_chunks(std::string_view in, std::size_t taken, std::string& out) {
    const char* end = in.data() + in.size();
    for (;;) {
        const char* p = in.data() + taken;
        std::uint64_t size = 0;
        const char* q = p;
        for (; q < end && hex_value(*q) >= 0 && size >> 60 == 0; ++q) {
            size = size << 4 | static_cast<std::uint64_t>(hex_value(*q));
        }
        // A cut-off line, an extension or a bad size leaves taken at the line's start and state_
        // at Size, so feed parses it afresh. A size too large stops the loop on a digit, which
        // fails the CR test.
        if (q == p || end - q < 2 || q[0] != '\r' || q[1] != '\n') return taken;
        q += 2;
        taken = static_cast<std::size_t>(q - in.data());
        left_ = size;
        if (size == 0) {
            state_ = State::Trailers;
            return taken;
        }
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, static_cast<std::size_t>(end - q)));
        out.append(q, n);
        taken += n;
        left_ -= n;
        // Unless both bytes of the CRLF are present and right, neither is taken, and DataCr and
        // DataLf check them singly, across pieces if need be.
        if (left_ > 0 || end - (q + n) < 2 || q[n] != '\r' || q[n + 1] != '\n') {
            state_ = left_ > 0 ? State::Data : State::DataCr;
            return taken;
        }
        taken += 2;
    }
}

bool ChunkedDecoder::size_line(std::string_view line) {
    std::size_t digits = read_hex(line, left_);
    return digits > 0 && chunk_extensions(line.substr(digits));
}

std::size_t ChunkedDecoder::feed(std::string_view in, std::string& out) {
    std::size_t taken = 0;
    while (taken < in.size()) {
        // With held_ filled, a size line is half read: after "1", a piece starting "0\r\n"
        // completes size 16 and must not pass for the last chunk.
        if (state_ == State::Size && held_.empty()) taken = whole_chunks(in, taken, out);
        if (taken == in.size()) break;
        switch (state_) {
            case State::Size: {
                // The usual size line, whole in this piece and without extensions.
                std::string_view rest = in.substr(taken);
                std::size_t digits = held_.empty() ? read_hex(rest, left_) : 0;
                if (digits > 0 && digits + 1 < rest.size() && rest[digits] == '\r' &&
                    rest[digits + 1] == '\n') {
                    taken += digits + 2;
                } else {
                    auto line = take_line(in, taken);
                    if (!line) return taken;
                    bool good = size_line(*line);
                    // Cleared only after size_line, because line may be a view of held_.
                    held_.clear();
                    if (!good) return fail("bad chunk size line", taken);
                }
                // The zero-size chunk has no data and no CRLF of its own, so trailers follow
                // directly.
                state_ = left_ == 0 ? State::Trailers : State::Data;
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
                // Trailer fields, not passed on, until an empty line.
                auto line = take_line(in, taken);
                if (!line) return taken;
                // The limit covers the trailers together, CRLFs included: at 100, two fields of 50
                // bytes make 104 and fail, though each line fits.
                trailers_ += line->size() + 2;
                bool good = trailer_field(*line);
                bool last = line->empty();
                held_.clear();
                if (!last && !good) return fail("bad trailer field", taken);
                if (trailers_ > max_line_) return fail("chunk framing too long", taken);
                if (last) {
                    state_ = State::Done;
                    return taken;
                }
                break;
            }
            case State::Done:
            case State::Failed: return taken;
        }
    }
    return taken;
}

BodyReader::BodyReader(bool ended, bool chunked, std::optional<std::uint64_t> length,
                       std::size_t max_line)
    : chunks_(max_line) {
    // The first match wins: ended overrides everything, and chunked overrides a length.
    if (ended) {
        mode_ = Mode::Ended;
    } else if (chunked) {
        mode_ = Mode::Chunked;
    } else if (length) {
        mode_ = Mode::Length;
        left_ = *length;
    } else {
        mode_ = Mode::UntilClose;
    }
}

bool BodyReader::feed(std::string_view in, std::string& out) {
    switch (mode_) {
        case Mode::Ended: extra_ = extra_ || !in.empty(); return true;
        case Mode::Length: {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
            out.append(in.data(), n);
            left_ -= n;
            if (left_ == 0) mode_ = Mode::Ended;
            extra_ = extra_ || n < in.size();
            return true;
        }
        case Mode::Chunked: {
            std::size_t n = chunks_.feed(in, out);
            // Content decoded before the fault is already in out.
            if (chunks_.failed()) return false;
            if (chunks_.done()) mode_ = Mode::Ended;
            // Short of failure, the decoder leaves bytes over only once it is done, so these lie
            // past the body; they are noted but not passed on.
            extra_ = extra_ || n < in.size();
            return true;
        }
        // No byte count ends this mode, so it stays as it is and extra_ is not touched.
        case Mode::UntilClose: out.append(in); return true;
    }
    return true;
}

}  // namespace talvorin::net
