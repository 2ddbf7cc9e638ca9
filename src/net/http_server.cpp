// HTTP/1.1 sessions: one coroutine per connection on a strand of its worker, owning its stream.
#include "net/http_server.hpp"

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

#include "ascii.hpp"
#include "net/coro.hpp"
#include "net/h2_session.hpp"

namespace talvorin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Request to_request(const http::request<http::string_body>& msg) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers.reserve(16);
    for (const auto& f : msg) {
        req.headers.push_back({ascii::lower(f.name_string()), std::string(f.value())});
    }
    return req;
}

template <class Message>
void add_headers(Message& msg, const Response& response) {
    for (const auto& h : response.headers) msg.insert(h.name, h.value);
}

// Writes one response; false when the connection must end.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response response, bool keep_alive,
                                     unsigned version) {
    if (response.drop_connection) {
        beast::error_code ignored;
        stream.socket().close(ignored);
        co_return false;
    }
    if (!response.stream) {
        // A whole response goes out as one buffer: head and body in a single write.
        std::string head = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10,
                                       response.status, reason_phrase(response.status));
        for (const auto& h : response.headers) {
            head += h.name;
            head += ": ";
            head += h.value;
            head += "\r\n";
        }
        fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", response.body.size());
        if (!keep_alive && version >= 11) head += "connection: close\r\n";
        if (keep_alive && version < 11) head += "connection: keep-alive\r\n";
        head += "\r\n";
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
        auto [ec, n] = co_await asio::async_write(stream.socket(), buffers, kToken);
        co_return !ec;
    }
    http::response<http::empty_body> msg{static_cast<http::status>(response.status), version};
    add_headers(msg, response);
    msg.keep_alive(keep_alive);
    msg.chunked(true);
    http::response_serializer<http::empty_body> sr{msg};
    if (auto [ec, n] = co_await http::async_write_header(stream, sr, kToken); ec) co_return false;
    for (;;) {
        StreamItem item = co_await response.stream->next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            if (chunk->empty()) continue;
            auto [ec, n] =
                co_await asio::async_write(stream, http::make_chunk(asio::buffer(*chunk)), kToken);
            if (ec) co_return false;
        } else if (std::holds_alternative<StreamEnd>(item)) {
            auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kToken);
            co_return !ec;
        } else {
            // After the head has gone out a failure can only end the connection, which the
            // client sees as an incomplete body.
            co_return false;
        }
    }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Service> handler) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Sniff for the HTTP/2 preface: stop reading as soon as the bytes diverge from it.
    for (;;) {
        auto data = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto n = std::min(data.size(), kH2Preface.size());
        if (data.substr(0, n) != kH2Preface.substr(0, n)) break;
        if (n == kH2Preface.size()) {
            std::string received(data);
            co_await serve_h2(stream.release_socket(), std::move(received), handler);
            co_return;
        }
        auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), kToken);
        if (ec) co_return;
        buffer.commit(got);
    }
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        // The limit is applied after the head: with it set, an oversized Content-Length
        // would fail the header read itself and leave no request to answer.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kToken);
        if (ec) co_return;
        const std::size_t max_body = handler->max_body;
        parser.body_limit(max_body);
        auto& head = parser.get();
        bool too_large = false;
        if (auto len = parser.content_length(); len && *len > max_body) {
            too_large = true;
        } else if (!parser.is_done()) {
            if (beast::iequals(head[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, head.version()};
                if (auto [wec, wn] = co_await http::async_write(stream, cont, kToken); wec) {
                    co_return;
                }
            }
        }
        std::string direct_body;
        bool read_directly = false;
        if (auto len = parser.content_length(); !too_large && len && !parser.is_done()) {
            // A body of known length goes straight into its final buffer in large reads,
            // not through the parser's growing buffer in small ones.
            std::size_t want = static_cast<std::size_t>(*len);
            direct_body.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
            std::size_t have = std::min(buffer.size(), want);
            asio::buffer_copy(asio::buffer(direct_body.data(), have), buffer.data());
            buffer.consume(have);
            if (have < want) {
                auto [rec, rn] = co_await asio::async_read(
                    stream, asio::buffer(direct_body.data() + have, want - have), kToken);
                if (rec) co_return;
            }
            read_directly = true;
        } else if (!too_large && !parser.is_done()) {
            // A body that arrived with the head is parsed from the buffer at once; only the
            // rest, if any, costs another trip through the reactor.
            beast::error_code rec;
            while (!rec && !parser.is_done() && buffer.size() > 0) {
                auto used = parser.put(buffer.data(), rec);
                buffer.consume(used);
                if (used == 0) break;
            }
            if (rec == http::error::need_more) rec = {};
            if (!rec && !parser.is_done()) {
                auto [aec, rn] = co_await http::async_read(stream, buffer, parser, kToken);
                rec = aec;
            }
            if (rec == http::error::body_limit) {
                too_large = true;
            } else if (rec) {
                co_return;
            }
        }
        Request req = to_request(head);
        req.body_too_large = too_large;
        if (read_directly) {
            req.body = std::move(direct_body);
        } else if (!too_large) {
            req.body = std::move(head.body());
        }
        bool keep_alive = head.keep_alive() && !too_large;
        unsigned version = head.version();
        Response response = co_await handler->handler(std::move(req));
        if (!co_await write_response(stream, std::move(response), keep_alive, version)) break;
        if (!keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread input would reset the connection and destroy the reply (a refused
    // oversized body is still arriving): read and discard for a short while first.
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> sink{};
    for (std::size_t drained = 0; drained < 4 * handler->max_body;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kToken);
        if (ec) break;
        drained += n;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Service> handler,
                                  std::vector<asio::io_context*> workers) {
    std::size_t next = 0;
    for (;;) {
        // A connection runs on a strand of its worker: completions that the worker's client
        // delivers from inside curl's callbacks are then queued, never run inside curl.
        asio::io_context& worker = *workers[next++ % workers.size()];
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(worker), kToken);
        if (ec) {
            // Running out of descriptors must not end serving; back off briefly.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(kToken);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        spawn(executor, session(std::move(socket), handler), "HTTP session");
    }
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, IoError> HttpServer::bind(
    asio::io_context& context, const tcp::endpoint& endpoint, Service service,
    std::vector<asio::io_context*> workers) {
    if (workers.empty()) workers.push_back(&context);
    tcp::acceptor acceptor(context);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(IoError::os(ec.value()));
    return std::unique_ptr<HttpServer>(
        new HttpServer(std::move(acceptor), std::make_shared<const Service>(std::move(service)),
                       std::move(workers)));
}

void HttpServer::start() {
    spawn(acceptor_.get_executor(), accept_loop(acceptor_, handler_, workers_), "Accept loop");
}

tcp::endpoint HttpServer::local_endpoint() const {
    return acceptor_.local_endpoint();
}

}  // namespace talvorin::net
