// HTTP/1.1 sessions: one coroutine per connection on its worker's thread, owning its stream.
#include "net/http_server.hpp"

#include <sys/socket.h>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "ascii.hpp"
#include "net/coro.hpp"
#include "net/h2_session.hpp"
#include "net/watchdog.hpp"
#include "net/write_now.hpp"

namespace talvorin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Most request heads fit the first read; a larger one grows the buffer. It is released while
// the request is handled, for the upstream reply's own buffer of the same size to take.
constexpr std::size_t kHeadRead = 1024;

// Parses a request's head (and a chunked body) straight into the Request the handler gets,
// with no list of fields in between to copy from.
class RequestParser final : public http::basic_parser<true> {
public:
    Request req;
    unsigned version = 11;
    bool expects_continue = false;  // the first Expect asks for "100-continue"

private:
    using View = beast::string_view;
    bool saw_expect_ = false;

    void on_request_impl(http::verb, View method, View target, int v, beast::error_code&) override {
        req.method.assign(method.data(), method.size());
        req.target.assign(target.data(), target.size());
        req.headers.reserve(8);
        version = static_cast<unsigned>(v);
    }
    void on_response_impl(int, View, int, beast::error_code&) override {}
    void on_field_impl(http::field f, View name, View value, beast::error_code&) override {
        if (f == http::field::expect && !std::exchange(saw_expect_, true))
            expects_continue = beast::iequals(value, "100-continue");
        req.headers.push_back({ascii::lower(std::string_view(name.data(), name.size())),
                               std::string(value.data(), value.size())});
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(View body, beast::error_code&) override {
        req.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, View, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, View body, beast::error_code&) override {
        req.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

void append_decimal(std::string& out, std::uint64_t n) {
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The status line and headers, with the framing `body_length` asks for (chunked when none).
// Built by appends: this runs for every response.
std::string head_text(const Response& response, bool keep_alive, unsigned version,
                      std::optional<std::size_t> body_length, std::chrono::milliseconds idle) {
    std::string_view reason = reason_phrase(response.status);
    std::size_t size = 128 + reason.size();
    for (const auto& h : response.headers) size += h.name.size() + h.value.size() + 4;
    std::string head;
    head.reserve(size);
    head += "HTTP/";
    append_decimal(head, version / 10);
    head += '.';
    append_decimal(head, version % 10);
    head += ' ';
    append_decimal(head, static_cast<std::uint64_t>(response.status));
    head += ' ';
    head += reason;
    head += "\r\n";
    for (const auto& h : response.headers) {
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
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
    head += "\r\n";
    return head;
}

// Writes a streamed body of announced length as it comes; the head goes out with its first
// chunk. False when the body broke or did not match its length.
asio::awaitable<bool> write_sized_body(tcp::socket& socket, std::string head, BodyStream& body,
                                       std::size_t length) {
    std::size_t sent = 0;
    for (;;) {
        StreamItem item = co_await body.next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            // More than announced would be read as the start of another response.
            if (chunk->size() > length - sent) co_return false;
            sent += chunk->size();
            std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(*chunk)};
            if (co_await write_now(socket, buffers)) co_return false;
            head.clear();
        } else {
            if (!std::holds_alternative<StreamEnd>(item) || sent != length) co_return false;
            if (head.empty()) co_return true;
            co_return !co_await write_now(socket, asio::buffer(head));
        }
    }
}

// Writes one response; false when the connection must end.
asio::awaitable<bool> write_response(tcp::socket& socket, Response response, bool keep_alive,
                                     unsigned version, std::chrono::milliseconds idle) {
    if (response.drop_connection) {
        beast::error_code ignored;
        socket.close(ignored);
        co_return false;
    }
    if (!response.stream) {
        // A whole response goes out as one buffer: head and body in a single write.
        std::string head = head_text(response, keep_alive, version, response.body.size(), idle);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
        co_return !co_await write_now(socket, buffers);
    }
    if (response.length) {
        co_return co_await write_sized_body(
            socket, head_text(response, keep_alive, version, response.length, idle),
            *response.stream, *response.length);
    }
    // A stream's head goes out at once: its first chunk may be long in coming.
    std::string head = head_text(response, keep_alive, version, std::nullopt, idle);
    if (co_await write_now(socket, asio::buffer(head))) co_return false;
    for (;;) {
        StreamItem item = co_await response.stream->next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            if (chunk->empty()) continue;
            auto framed = http::make_chunk(asio::buffer(*chunk));
            if (co_await write_now(socket, framed)) co_return false;
        } else if (std::holds_alternative<StreamEnd>(item)) {
            auto last = http::make_chunk_last();
            co_return !co_await write_now(socket, last);
        } else {
            // After the head has gone out a failure can only end the connection, which the
            // client sees as an incomplete body.
            co_return false;
        }
    }
}

// Watches a connection while its request is served: when the client closes it (rather than
// sending more), the session's cancellation signal fires, which ends the upstream transfer.
struct HangUpWatch {
    asio::cancellation_signal* signal;
    bool active = false;
    const BodyStream* body = nullptr;  // the streamed reply being written, if any

    void arm(tcp::socket& socket, const std::shared_ptr<HangUpWatch>& self) {
        active = true;
        socket.async_wait(tcp::socket::wait_read, [self, &socket](beast::error_code ec) {
            // Inactive: the request was served (or the session ended) before this ran.
            if (ec || !self->active) return;
            self->active = false;
            char probe;
            auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            // Bytes of a pipelined request are not a hang-up; nor is a spurious wake-up.
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
            // A stream whose final event went out was delivered: its upstream is ended all
            // the same, but nothing was cancelled.
            if (!self->body || !self->body->complete()) {
                count_cancelled_request();
                logging::debug(logging::kServer, "Client went away: cancelling its request");
            }
            self->signal->emit(asio::cancellation_type::terminal);
        });
    }
    void disarm(tcp::socket& socket) {
        if (!std::exchange(active, false)) return;
        beast::error_code ignored;
        socket.cancel(ignored);
    }
};

// A connection's socket under the watchdog: when the awaited bytes do not come in time the
// socket is closed, which ends whatever read was waiting on it.
struct Connection final : Watched {
    Connection(tcp::socket s, std::shared_ptr<HangUpWatch> watch)
        : Watched(static_cast<asio::io_context&>(
              asio::query(s.get_executor(), asio::execution::context))),
          socket(std::move(s)),
          hang_up(std::move(watch)) {}
    void expire(TimeoutKind kind) override {
        if (kind == TimeoutKind::Served) {
            // Most requests are served before a tick: only one still running is watched.
            hang_up->arm(socket, hang_up);
            return;
        }
        if (kind != TimeoutKind::Linger) {
            count_client_timeout(kind);
            logging::debug(logging::kServer, "Closing a client connection: {} time-out",
                           kind == TimeoutKind::Header ? "header"
                           : kind == TimeoutKind::Body ? "body"
                                                       : "idle");
        }
        beast::error_code ignored;
        socket.close(ignored);
    }
    tcp::socket socket;
    std::shared_ptr<HangUpWatch> hang_up;
};

// Reads a body of known length straight into its final buffer, in reads as large as what
// has arrived; false when the client stopped sending or went away.
asio::awaitable<bool> read_known_body(Connection& conn, beast::flat_buffer& buffer,
                                      std::string& body, std::size_t want,
                                      std::chrono::milliseconds pause) {
    // libstdc++ 12 hands the operation the new capacity, not `want` (a 28-byte body got 30):
    // the length kept is `want` itself.
    body.resize_and_overwrite(want, [want](char*, std::size_t) { return want; });
    std::size_t have = std::min(buffer.size(), want);
    asio::buffer_copy(asio::buffer(body.data(), have), buffer.data());
    buffer.consume(have);
    while (have < want) {
        conn.expect(TimeoutKind::Body, pause);
        auto [ec, n] = co_await conn.socket.async_read_some(
            asio::buffer(body.data() + have, want - have), kToken);
        if (ec) co_return false;
        have += n;
    }
    co_return true;
}

enum class BodyOutcome { Complete, TooLarge, OverBudget, Failed };

// Reads a body of unknown length (chunked) through the parser, reserving its bytes from the
// budget as they arrive.
asio::awaitable<BodyOutcome> read_parsed_body(Connection& conn, beast::flat_buffer& buffer,
                                              RequestParser& parser, BodyBudget::Hold& hold,
                                              std::chrono::milliseconds pause) {
    beast::error_code ec;
    for (;;) {
        // What arrived with the head is parsed at once; only the rest costs a read.
        while (!ec && !parser.is_done() && buffer.size() > 0) {
            auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (used == 0) break;
        }
        if (ec == http::error::need_more) ec = {};
        if (ec == http::error::body_limit) co_return BodyOutcome::TooLarge;
        if (ec) co_return BodyOutcome::Failed;
        auto size = parser.req.body.size();
        if (size > hold.bytes() && !hold.grow(size - hold.bytes())) {
            co_return BodyOutcome::OverBudget;
        }
        if (parser.is_done()) co_return BodyOutcome::Complete;
        conn.expect(TimeoutKind::Body, pause);
        auto [rec, n] = co_await conn.socket.async_read_some(buffer.prepare(64 * 1024), kToken);
        if (rec) co_return BodyOutcome::Failed;
        buffer.commit(n);
    }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Service> service,
                              std::shared_ptr<HangUpWatch> hang_up) {
    Connection conn(std::move(socket), hang_up);
    // However the session ends, a wake-up still queued for the watch finds it inactive.
    struct Quiet {
        HangUpWatch& watch;
        ~Quiet() { watch.active = false; }
    } quiet{*hang_up};
    beast::flat_buffer buffer;
    conn.expect(TimeoutKind::Header, service->header_timeout);
    // Sniff for the HTTP/2 preface: stop reading as soon as the bytes diverge from it.
    for (;;) {
        auto data = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto n = std::min(data.size(), kH2Preface.size());
        if (data.substr(0, n) != kH2Preface.substr(0, n)) break;
        if (n == kH2Preface.size()) {
            conn.disarm();
            std::string received(data);
            co_await serve_h2(std::move(conn.socket), std::move(received), service);
            co_return;
        }
        auto [ec, got] = co_await conn.socket.async_read_some(buffer.prepare(kHeadRead), kToken);
        if (ec) co_return;
        buffer.commit(got);
    }
    std::optional<Response> refusal;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // Between requests the idle limit applies until the next one starts.
            conn.expect(TimeoutKind::Idle, service->idle_timeout);
            auto [ec, got] =
                co_await conn.socket.async_read_some(buffer.prepare(kHeadRead), kToken);
            if (ec) co_return;
            buffer.commit(got);
        }
        if (!first) conn.expect(TimeoutKind::Header, service->header_timeout);
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(service->max_header_bytes));
        // The limit is applied after the head: with it set, an oversized Content-Length
        // would fail the header read itself and leave no request to answer.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(conn.socket, buffer, parser, kToken);
        if (ec) {
            // A head that is not HTTP or too large is answered before the close; a client
            // that went away or ran out of time is not.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                refusal = head_error_response(ec == http::error::header_limit ? 431 : 400);
            }
            break;
        }
        const std::size_t max_body = service->max_body;
        parser.body_limit(max_body);
        auto length = parser.content_length();
        bool too_large = length && *length > max_body;
        // A body of announced length is reserved whole before the client is asked for it.
        BodyBudget::Hold hold(service->budget);
        if (!too_large && length && !parser.is_done() &&
            !hold.grow(static_cast<std::size_t>(*length))) {
            refusal = busy_response();
            break;
        }
        if (!too_large && !parser.is_done() && parser.expects_continue) {
            http::response<http::empty_body> cont{http::status::continue_,
                                                  static_cast<int>(parser.version)};
            if (auto [wec, wn] = co_await http::async_write(conn.socket, cont, kToken); wec) {
                co_return;
            }
        }
        std::string direct_body;
        bool read_directly = false;
        if (!too_large && length && !parser.is_done()) {
            auto want = static_cast<std::size_t>(*length);
            if (!co_await read_known_body(conn, buffer, direct_body, want, service->body_timeout))
                co_return;
            read_directly = true;
        } else if (!too_large && !parser.is_done()) {
            switch (co_await read_parsed_body(conn, buffer, parser, hold, service->body_timeout)) {
                case BodyOutcome::Complete: break;
                case BodyOutcome::TooLarge: too_large = true; break;
                case BodyOutcome::OverBudget: refusal = busy_response(); break;
                case BodyOutcome::Failed: co_return;
            }
            if (refusal) break;
        }
        conn.disarm();
        Request req = std::move(parser.req);
        req.body_too_large = too_large;
        if (read_directly) {
            req.body = std::move(direct_body);
        } else if (too_large) {
            req.body = {};  // what part of it was parsed
        }
        bool keep_alive = parser.keep_alive() && !too_large;
        unsigned version = parser.version;
        // Everything the handler (and a long stream) needs is in `req`: the parser holds no
        // more of the request and an empty read buffer is not held meanwhile.
        if (buffer.size() == 0) buffer.shrink_to_fit();
        conn.expect_next_tick(TimeoutKind::Served);
        InFlight busy;
        Response response = co_await service->handler(std::move(req));
        hold.release();
        keep_alive = keep_alive && !draining();
        hang_up->body = response.stream.get();
        bool written = co_await write_response(conn.socket, std::move(response), keep_alive,
                                               version, service->idle_timeout);
        hang_up->body = nullptr;
        conn.disarm();
        hang_up->disarm(conn.socket);
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (!written || !keep_alive || cancelled != asio::cancellation_type::none) break;
    }
    hang_up->disarm(conn.socket);
    if (refusal) {
        co_await write_response(conn.socket, std::move(*refusal), false, 11, {});
    }
    beast::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread input would reset the connection and destroy the reply (a refused
    // oversized body is still arriving): read and discard for a short while first.
    conn.expect(TimeoutKind::Linger, std::chrono::seconds(2));
    // On the heap: an array here would sit in every session's coroutine frame all its life.
    constexpr std::size_t kSink = 16384;
    auto sink = std::make_unique_for_overwrite<char[]>(kSink);
    for (std::size_t drained = 0; drained < 4 * service->max_body;) {
        auto [ec, n] =
            co_await conn.socket.async_read_some(asio::buffer(sink.get(), kSink), kToken);
        if (ec) break;
        drained += n;
    }
}

// `service` is read at each accept: a new one applies to the connections accepted after it.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  const std::shared_ptr<const Service>& service,
                                  std::vector<asio::io_context*> workers) {
    std::size_t next = 0;
    for (;;) {
        // A connection runs on its worker, which one thread runs: no strand is needed, and
        // completions go straight to the worker's queue.
        asio::io_context& worker = *workers[next++ % workers.size()];
        auto [ec, socket] = co_await acceptor.async_accept(worker.get_executor(), kToken);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;  // stopped
        if (ec) {
            // Running out of descriptors must not end serving; back off briefly.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(kToken);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        // Writes are tried in place first (write_now).
        socket.non_blocking(true, ec);
        auto executor = socket.get_executor();
        // The session's cancellation signal ends the request being served when the client
        // hangs up; it lives as long as the session's watch of the socket.
        auto watch = std::make_shared<HangUpWatch>();
        auto signal = std::make_shared<asio::cancellation_signal>();
        watch->signal = signal.get();
        spawn(executor, session(std::move(socket), service, watch), "HTTP session",
              std::move(signal));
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

void HttpServer::set_service(Service service) {
    auto next = std::make_shared<const Service>(std::move(service));
    asio::post(acceptor_.get_executor(), [this, next] { handler_ = next; });
}

void HttpServer::stop_accepting() {
    asio::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
    });
}

tcp::endpoint HttpServer::local_endpoint() const {
    return acceptor_.local_endpoint();
}

}  // namespace talvorin::net
