/*
 * Drives one blocking TCP socket by hand, and builds and picks apart HTTP/2 frames as plain byte
 * strings. RawConnection holds the descriptor, where -1 means not connected, and every wait on it
 * is a poll against a steady-clock deadline. The h2 builders return strings that can be joined and
 * passed to send, while the h2 readers take the bytes that came back and walk them frame by frame.
 * Those readers expect their input to start exactly at a frame boundary.
 */
#include "support/raw.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvorin::test {

// A failed bind or connect throws nothing: it closes the socket, so callers must check
// connected().
RawConnection::RawConnection(int port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        // The local port stays 0, so the kernel picks one and only the source address is fixed.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close();
            return;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConnection::~RawConnection() {
    close();
}

// Resetting fd_ makes a second call harmless, so the destructor may run after an explicit close.
void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error return instead of a SIGPIPE that would end the test
        // process.
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Time-out, close and error all return whatever was gathered, so the caller must look at the text
// to tell them apart. Bytes that arrived together with `until` are returned too, even those after
// it.
std::string RawConnection::receive(std::chrono::milliseconds limit, std::string_view until) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The whole buffer is searched, so a marker split between two reads is still found.
        if (!until.empty() && out.find(until) != std::string::npos) return out;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative time-out would make poll wait forever, so an expired deadline has to return
        // first.
        if (left.count() <= 0) return out;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
        char buf[16384];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

RawConnection::Closed RawConnection::wait_closed(std::chrono::milliseconds limit) {
    Closed result;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + limit;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return result;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd_, POLLIN, 0};
        // The cast rounds down: with 0.4 ms left it gives 0 and the loop would spin, so one is
        // added to make poll sleep. A time-out goes back to the deadline check above.
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        char buf[16384];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        // An orderly close (0) and a reset (negative) both count as closed.
        if (n <= 0) {
            result.closed = true;
            result.after = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            return result;
        }
        result.received.append(buf, static_cast<std::size_t>(n));
    }
}

namespace h2 {

// Writes the nine-byte header, big-endian, then the payload: a 300-byte payload has the length
// bytes 00 01 2c. Nothing is checked against the protocol, so ill-formed frames can be made as
// well. The length field has 24 bits, so the payload must stay below 16 MiB.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
    std::string f;
    auto len = payload.size();
    f += static_cast<char>((len >> 16) & 0xff);
    f += static_cast<char>((len >> 8) & 0xff);
    f += static_cast<char>(len & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
    f += payload;
    return f;
}

std::string settings() {
    return frame(0x4, 0, 0, {});
}

// END_HEADERS is set on each frame, so `block` must be the complete header block; no CONTINUATION
// can follow.
std::string headers(std::uint32_t stream, std::string_view block, bool end) {
    return frame(0x1, static_cast<std::uint8_t>(0x4 | (end ? 0x1 : 0)), stream, block);
}

namespace {

// An HPACK integer with an `prefix`-bit prefix, the first byte's high bits as `first`.
std::string integer(std::uint8_t first, int prefix, std::size_t value) {
    std::string out;
    std::size_t max = (1u << prefix) - 1;
    // A prefix of all ones announces more bytes, so a value equal to `max` also takes the long
    // form: with 7 bits, 127 becomes 7f 00. For 300, the remainder 173 gives 7f ad 01, low seven
    // bits first.
    if (value < max) {
        out += static_cast<char>(first | value);
        return out;
    }
    out += static_cast<char>(first | max);
    value -= max;
    while (value >= 128) {
        out += static_cast<char>((value % 128) + 128);
        value /= 128;
    }
    out += static_cast<char>(value);
    return out;
}

std::string string_literal(std::string_view s) {
    // The top bit left at 0 marks the string as not Huffman-coded.
    return integer(0, 7, s.size()) + std::string(s);
}

}  // namespace

// The peer adds this field to its dynamic table, so it changes what indices in later blocks of the
// connection mean.
std::string literal(std::string_view name, std::string_view value) {
    return std::string(1, '\x40') + string_literal(name) + string_literal(value);
}

std::string request_block(std::string_view method, std::string_view path) {
    auto plain = [](std::string_view n, std::string_view v) {
        // The length is given explicitly because a "\x00" literal would convert to an empty
        // string. This form leaves the peer's dynamic table alone.
        return std::string(1, '\x00') + string_literal(n) + string_literal(v);
    };
    return plain(":method", method) + plain(":scheme", "http") + plain(":path", path) +
           plain(":authority", "127.0.0.1");
}

std::string rst_stream(std::uint32_t stream) {
    // Error code 8 is CANCEL. The explicit length 4 keeps the leading zero bytes.
    return frame(0x3, 0, stream, std::string("\0\0\0\x8", 4));
}

// Each type becomes '0' plus its number, so SETTINGS followed by HEADERS reads "41". A last frame
// whose payload is cut short is still listed, as its type is added before the length check.
std::string frame_types(std::string_view bytes) {
    std::string types;
    while (bytes.size() >= 9) {
        std::size_t len = (static_cast<unsigned char>(bytes[0]) << 16) |
                          (static_cast<unsigned char>(bytes[1]) << 8) |
                          static_cast<unsigned char>(bytes[2]);
        types += static_cast<char>('0' + static_cast<unsigned char>(bytes[3]));
        if (bytes.size() < 9 + len) break;
        bytes.remove_prefix(9 + len);
    }
    return types;
}

// Returns 0 while no complete HEADERS frame for `stream` is there, and -1 when its block starts
// with a form not handled here. Only the first field is looked at, taken to start right after the
// frame header.
int first_status(std::string_view bytes, std::uint32_t stream) {
    static constexpr int kIndexed[] = {0, 0, 0, 0, 0, 0, 0, 0, 200, 204, 206, 304, 400, 404, 500};
    while (bytes.size() >= 9) {
        std::size_t len = (static_cast<unsigned char>(bytes[0]) << 16) |
                          (static_cast<unsigned char>(bytes[1]) << 8) |
                          static_cast<unsigned char>(bytes[2]);
        std::uint32_t id =
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[5]) & 0x7f) << 24) |
            (static_cast<unsigned char>(bytes[6]) << 16) |
            (static_cast<unsigned char>(bytes[7]) << 8) | static_cast<unsigned char>(bytes[8]);
        if (bytes.size() < 9 + len) return 0;
        if (bytes[3] == 0x1 && id == stream && len > 0) {
            auto first = static_cast<unsigned char>(bytes[9]);
            // An indexed :status from the static table, or a literal with its name indexed
            // (index 8) and a three-digit value not Huffman-coded.
            if ((first & 0x80) && (first & 0x7f) < 15) return kIndexed[first & 0x7f];
            // The low four bits match both 0x08 and 0x48. For example 48 03 34 32 39 gives 429.
            if ((first & 0x0f) == 8 && len >= 5 && static_cast<unsigned char>(bytes[10]) == 3) {
                return std::stoi(std::string(bytes.substr(11, 3)));
            }
            return -1;
        }
        bytes.remove_prefix(9 + len);
    }
    return 0;
}

namespace {

// The payload points into the scanned bytes, so a Frame must not outlive them.
struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string_view payload;
};

// Stops at the first incomplete frame without visiting it, unlike frame_types.
template <class Visit>
void each_frame(std::string_view bytes, Visit visit) {
    while (bytes.size() >= 9) {
        auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        std::size_t len = (at(0) << 16) | (at(1) << 8) | at(2);
        if (bytes.size() < 9 + len) return;
        std::uint32_t id =
            (static_cast<std::uint32_t>(at(5) & 0x7f) << 24) | (at(6) << 16) | (at(7) << 8) | at(8);
        visit(Frame{at(3), at(4), id, bytes.substr(9, len)});
        bytes.remove_prefix(9 + len);
    }
}

}  // namespace

std::map<std::uint32_t, int> statuses(std::string_view bytes) {
    std::map<std::uint32_t, int> out;
    // One inflater serves all streams, because HPACK's dynamic table belongs to the connection;
    // HEADERS frames must go through it in order.
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) return out;
    each_frame(bytes, [&](const Frame& f) {
        if (f.type != 0x1) return;
        auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
        std::size_t left = f.payload.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            // A call yields at most one field and returns the bytes it used, hence the loop. The
            // final 1 says that the block ends within this input.
            auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
            if (n < 0) return;
            in += n;
            left -= static_cast<std::size_t>(n);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
                // The first :status of a stream is kept, so an interim reply such as 103 would
                // hide the final one.
                if (name == ":status" && !out.contains(f.stream))
                    out[f.stream] = std::stoi(std::string(value));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                // Readies the inflater for the next block while keeping its table.
                nghttp2_hd_inflate_end_headers(inflater);
                return;
            }
            if (n == 0 && left == 0) return;
        }
    });
    nghttp2_hd_inflate_del(inflater);
    return out;
}

std::map<std::uint32_t, std::uint32_t> resets(std::string_view bytes) {
    std::map<std::uint32_t, std::uint32_t> out;
    each_frame(bytes, [&](const Frame& f) {
        // With several resets on one stream, the last code is the one reported.
        if (f.type != 0x3 || f.payload.size() != 4) return;
        auto at = [&](std::size_t i) { return static_cast<unsigned char>(f.payload[i]); };
        out[f.stream] =
            (static_cast<std::uint32_t>(at(0)) << 24) | (at(1) << 16) | (at(2) << 8) | at(3);
    });
    return out;
}

}  // namespace h2
}  // namespace talvorin::test
