// HTTP/1.1 response heads built by appends (this runs for every response), and the three
// ways a body goes out.
#include "net/h1_response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "net/coro.hpp"
#include "net/write_now.hpp"

namespace talvorin::net {
namespace {

namespace asio = boost::asio;

void append_decimal(std::string& out, std::uint64_t n) {
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void append_framing(std::string& head, bool keep_alive, unsigned version,
                    std::optional<std::size_t> body_length, std::chrono::milliseconds idle) {
    if (body_length) {
        head += "content-length: ";
        append_decimal(head, *body_length);
        head += "\r\n";
    } else {
        head += "transfer-encoding: chunked\r\n";
    }
    if (!keep_alive && version >= 11) head += "connection: close\r\n";
    if (keep_alive && version < 11) head += "connection: keep-alive\r\n";
    // Clients' pools retire a connection before the server's idle limit closes it.
    if (keep_alive && idle.count() > 0) {
        head += "keep-alive: timeout=";
        append_decimal(head,
                       static_cast<std::uint64_t>(std::max<long long>(1, idle.count() / 1000)));
        head += "\r\n";
    }
}

// The status line and headers, with the framing `body_length` asks for (chunked when none).
std::string head_text(const Response& response, bool keep_alive, unsigned version,
                      std::optional<std::size_t> body_length, std::chrono::milliseconds idle) {
    std::string_view reason = reason_phrase(response.status);
    // The status line and the fields are copied straight into a head sized for them; the
    // framing lines are appended after.
    std::size_t size = 16 + reason.size();
    for (const auto& h : response.headers) size += h.name.size() + h.value.size() + 4;
    std::string head;
    head.reserve(size + 112);
    head.resize_and_overwrite(size, [&](char* out, std::size_t) {
        char* p = out;
        auto put = [&p](std::string_view s) {
            std::memcpy(p, s.data(), s.size());
            p += s.size();
        };
        put(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
        p = std::to_chars(p, p + 3, std::clamp(response.status, 100, 999)).ptr;
        *p++ = ' ';
        put(reason);
        put("\r\n");
        for (const auto& h : response.headers) {
            put(h.name);
            put(": ");
            put(h.value);
            put("\r\n");
        }
        return static_cast<std::size_t>(p - out);
    });
    append_framing(head, keep_alive, version, body_length, idle);
    head += "\r\n";
    return head;
}

// Times each wait for the client to take bytes.
struct Sending {
    H1Connection* conn;
    void operator()(bool waiting) const { conn->sending(waiting); }
};

// The write's own awaitable (no frame of its own): this runs for every response.
template <class Buffers>
asio::awaitable<boost::system::error_code> send(H1Connection& conn, const Buffers& buffers) {
    return write_now(conn.socket, buffers, Sending{&conn});
}

// Writes a streamed body of announced length as it comes; the head goes out with its first
// chunk. False when the body broke or did not match its length.
asio::awaitable<bool> write_sized_body(H1Connection& conn, std::string head, BodyStream& body,
                                       std::size_t length) {
    std::size_t sent = 0;
    for (;;) {
        StreamItem item = co_await body.next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            // More than announced would be read as the start of another response.
            if (chunk->size() > length - sent) co_return false;
            sent += chunk->size();
            std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(*chunk)};
            if (co_await send(conn, buffers)) co_return false;
            head.clear();
        } else {
            if (!std::holds_alternative<StreamEnd>(item) || sent != length) co_return false;
            if (head.empty()) co_return true;
            co_return !co_await send(conn, asio::buffer(head));
        }
    }
}

// A stream's head goes out at once: its first chunk may be long in coming.
asio::awaitable<bool> write_chunked_body(H1Connection& conn, std::string head, BodyStream& body) {
    if (co_await send(conn, asio::buffer(head))) co_return false;
    std::string().swap(head);  // not held for the stream's life
    for (;;) {
        StreamItem item = co_await body.next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            if (chunk->empty()) continue;
            // The chunk's size line, its bytes and their CRLF: one write.
            char size[20];
            char* end = std::to_chars(size, size + 16, chunk->size(), 16).ptr;
            *end++ = '\r';
            *end++ = '\n';
            std::array<asio::const_buffer, 3> framed{
                asio::buffer(size, static_cast<std::size_t>(end - size)), asio::buffer(*chunk),
                asio::buffer("\r\n", 2)};
            if (co_await send(conn, framed)) co_return false;
        } else if (std::holds_alternative<StreamEnd>(item)) {
            co_return !co_await send(conn, asio::buffer("0\r\n\r\n", 5));
        } else {
            // After the head has gone out a failure can only end the connection, which the
            // client sees as an incomplete body.
            co_return false;
        }
    }
}

}  // namespace

asio::awaitable<bool> write_response(H1Connection& conn, Response response, bool keep_alive,
                                     unsigned version) {
    if (response.drop_connection) {
        boost::system::error_code ignored;
        conn.socket.close(ignored);
        co_return false;
    }
    auto idle = conn.service->idle_timeout;
    if (!response.stream) {
        // A whole response goes out as one buffer: head and body in a single write.
        std::string head = head_text(response, keep_alive, version, response.body.size(), idle);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
        co_return !co_await send(conn, buffers);
    }
    // A stream can be long: once its head is written out its fields are not kept.
    std::string head = head_text(response, keep_alive, version, response.length, idle);
    Headers().swap(response.headers);
    if (response.length) {
        co_return co_await write_sized_body(conn, std::move(head), *response.stream,
                                            *response.length);
    }
    co_return co_await write_chunked_body(conn, std::move(head), *response.stream);
}

}  // namespace talvorin::net
