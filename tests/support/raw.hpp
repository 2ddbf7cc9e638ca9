// A raw TCP client for tests that must send what no HTTP library would: partial heads,
// paused bodies, hand-made HTTP/2 frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace talvorin::test {

class RawConnection {
public:
    // `from`: the loopback address to connect from (127.0.0.0/8), for tests of per-address
    // limits; the default one when empty.
    explicit RawConnection(int port, const std::string& from = "");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False once the peer has closed or reset the connection.
    bool send(std::string_view bytes);
    // Reads what arrives within `limit`, up to `until` in the received bytes when given.
    std::string receive(std::chrono::milliseconds limit, std::string_view until = {});
    // Reads until the peer closes; how long that took, or nothing when it stayed open.
    struct Closed {
        bool closed = false;
        std::chrono::milliseconds after{0};
        std::string received;
    };
    Closed wait_closed(std::chrono::milliseconds limit);
    void close();

private:
    int fd_ = -1;
};

// HTTP/2 frames for hand-made exchanges (no HPACK state: literals and indices as given).
namespace h2 {
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload);
std::string settings();
// A HEADERS frame (END_HEADERS, and END_STREAM when `end`) carrying `block`.
std::string headers(std::uint32_t stream, std::string_view block, bool end);
// A literal header field with incremental indexing and a new name.
std::string literal(std::string_view name, std::string_view value);
// The common request pseudo-headers, as literals without indexing.
std::string request_block(std::string_view method, std::string_view path);
std::string rst_stream(std::uint32_t stream);
// The frame types found in `bytes` (a server's output after its preface), in order.
std::string frame_types(std::string_view bytes);
// The :status of the first HEADERS frame on `stream`, when it is one of the static table's.
int first_status(std::string_view bytes, std::uint32_t stream);
// The :status of every stream answered in `bytes` (all a server wrote after its preface, in
// order: the header table is rebuilt from its start), decoded with nghttp2's own HPACK.
std::map<std::uint32_t, int> statuses(std::string_view bytes);
// Streams reset in `bytes`, with their error codes.
std::map<std::uint32_t, std::uint32_t> resets(std::string_view bytes);
}  // namespace h2

}  // namespace talvorin::test
