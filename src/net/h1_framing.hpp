// The framing of HTTP/1.1 bodies: the rules a request head must meet before its body is read,
// and the decoding of a chunked body. A body is framed by Content-Length or by chunked coding,
// never both, and "chunked" alone is the coding taken: any other shape is read differently by some
// front-end or back-end, which is how a second request gets hidden inside the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/headers.hpp"

namespace talvorin::net {

enum class FramingFault {
    None,
    LengthAndCoding,  // Content-Length and Transfer-Encoding together
    UnknownCoding,    // Transfer-Encoding other than exactly "chunked"
    CodingInHttp10,   // HTTP/1.0 has no transfer codings
};

// The fault of a head's framing headers (names lower-case), or None.
FramingFault framing_fault(const Headers& headers, unsigned version);

std::string_view describe(FramingFault fault);

// Decodes a chunked body as it arrives, in pieces of any size: chunk data is appended to the
// caller's string, the framing (sizes, extensions, line ends, trailers) is checked and dropped.
// Strict: sizes are hex digits that fit 64 bits, every line ends in CRLF, extensions and
// trailer fields are well formed, and an unfinished size line or trailer section longer than
// `max_line` fails rather than grows.
class ChunkedDecoder {
public:
    explicit ChunkedDecoder(std::size_t max_line) : max_line_(max_line) {}

    // Decodes what it can of `in`, appending data to `out`; returns the bytes it took, all of
    // `in` unless the body ended (or failed) within it.
    std::size_t feed(std::string_view in, std::string& out);

    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    // What was wrong, once failed.
    std::string_view error() const { return error_; }

private:
    enum class State : std::uint8_t { Size, Data, DataCr, DataLf, Trailers, Done, Failed };

    std::size_t fail(std::string_view why, std::size_t taken);
    bool size_line(std::string_view line);
    // Takes from `taken` the chunks that come whole with their plain size lines (the usual
    // shape); stops where another state is needed, with the state set.
    std::size_t whole_chunks(std::string_view in, std::size_t taken, std::string& out);
    // Takes a CRLF-ended line (a size line or a trailer field) from `in` at `taken`, without
    // its line end, gathering it across pieces; none until its end has come, or when it is
    // too long or ends in a bare LF (then the decoder has failed).
    std::optional<std::string_view> take_line(std::string_view in, std::size_t& taken);

    State state_ = State::Size;
    std::uint64_t left_ = 0;    // of the current chunk's data
    std::size_t trailers_ = 0;  // bytes of trailer fields so far
    std::string held_;          // an unfinished line, only while it spans pieces
    std::string_view error_;
    std::size_t max_line_;
};

// A reply body's framing, taken from its head: the bytes read are turned into body bytes.
class BodyReader {
public:
    // `ended`: the head said no body follows; else chunked, of `length`, or until the close.
    BodyReader(bool ended, bool chunked, std::optional<std::uint64_t> length, std::size_t max_line);

    // Appends the body bytes of `in` to `out`; false when `in` breaks the framing.
    bool feed(std::string_view in, std::string& out);
    bool ended() const { return mode_ == Mode::Ended; }
    // Whether the connection's end is the body's end.
    bool until_close() const { return mode_ == Mode::UntilClose; }
    // Bytes came after the body's end: the connection cannot carry another exchange.
    bool extra() const { return extra_; }
    std::string_view error() const { return chunks_.error(); }

private:
    enum class Mode : std::uint8_t { Ended, Length, Chunked, UntilClose };
    Mode mode_;
    bool extra_ = false;
    std::uint64_t left_ = 0;
    ChunkedDecoder chunks_;
};

}  // namespace talvorin::net
