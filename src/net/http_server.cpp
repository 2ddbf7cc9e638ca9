// HTTP/1.1 sessions: one coroutine per connection on its worker's thread, owning its stream.
#include "net/http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <memory>
#include <optional>

#include "net/coro.hpp"
#include "net/h1_connection.hpp"
#include "net/h1_request.hpp"
#include "net/h1_response.hpp"
#include "net/h2_session.hpp"
#include "net/watchdog.hpp"

namespace talvorin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Most request heads fit the first read; a larger one grows the buffer. It is released while
// the request is handled, for the upstream reply's own buffer of the same size to take.
constexpr std::size_t kHeadRead = 1024;

std::string_view timeout_name(TimeoutKind kind) {
    switch (kind) {
        case TimeoutKind::Header: return "header";
        case TimeoutKind::Body: return "body";
        case TimeoutKind::Send: return "send";
        default: return "idle";
    }
}

}  // namespace

H1Connection::H1Connection(tcp::socket s, std::shared_ptr<HangUpWatch> watch,
                           std::shared_ptr<const Service> svc)
    : Watched(
          static_cast<asio::io_context&>(asio::query(s.get_executor(), asio::execution::context))),
      socket(std::move(s)),
      hang_up(std::move(watch)),
      service(std::move(svc)) {
    if (service->budget) {
        beast::error_code ec;
        auto peer = socket.remote_endpoint(ec);
        client = service->budget->client(ec ? std::string() : peer.address().to_string());
    }
}

void H1Connection::sending(bool waiting) {
    if (waiting) {
        expect(TimeoutKind::Send, service->send_timeout);
    } else if (watched) {
        disarm();
    } else {
        expect_next_tick(TimeoutKind::Served);
    }
}

void H1Connection::expire(TimeoutKind kind) {
    if (kind == TimeoutKind::Served) {
        // Most requests are served before a tick: only one still running is watched.
        watched = true;
        hang_up->arm(socket, hang_up);
        return;
    }
    beast::error_code ignored;
    auto now = BodyPace::Clock::now();
    if (kind == TimeoutKind::Body && !pace.stalled(now)) {
        if (!pace.too_slow(now)) {
            expect_at(TimeoutKind::Body, pace.deadline());
            return;
        }
        // Interrupted rather than closed: the client is told why.
        count_client_timeout(kind);
        logging::debug(logging::kServer, "Refusing a request body: below the least rate");
        too_slow = true;
        socket.cancel(ignored);
        return;
    }
    if (kind != TimeoutKind::Linger) {
        count_client_timeout(kind);
        logging::debug(logging::kServer, "Closing a client connection: {} time-out",
                       timeout_name(kind));
    }
    socket.close(ignored);
}

void H1Connection::drain() {
    // A connection between requests is closed at once; a busy one says so in its answer, and
    // so does one whose next request has already arrived (its read not yet run).
    if (!idle) return;
    char probe;
    if (::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return;
    beast::error_code ignored;
    socket.close(ignored);
}

namespace {

// A read of the coming request's first bytes, waiting as `kind` allows; the caller clears
// `idle` and commits what came. The read's own awaitable: no frame of its own.
auto read_more(H1Connection& conn, beast::flat_buffer& buffer, TimeoutKind kind,
               std::chrono::milliseconds limit) {
    conn.expect(kind, limit);
    conn.idle = buffer.size() == 0;
    return conn.socket.async_read_some(buffer.prepare(kHeadRead), kToken);
}

enum class Opening { Http1, Http2Done, Gone };

// Sniffs for the HTTP/2 preface: reading stops as soon as the bytes diverge from it, and an
// HTTP/2 connection is served here to its end.
asio::awaitable<Opening> open(H1Connection& conn, beast::flat_buffer& buffer) {
    for (;;) {
        auto data = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto n = std::min(data.size(), kH2Preface.size());
        if (data.substr(0, n) != kH2Preface.substr(0, n)) co_return Opening::Http1;
        if (n == kH2Preface.size()) {
            conn.disarm();
            std::string received(data);
            co_await serve_h2(std::move(conn.socket), std::move(received), conn.service,
                              conn.client);
            co_return Opening::Http2Done;
        }
        auto [ec, got] =
            co_await read_more(conn, buffer, TimeoutKind::Header, conn.service->header_timeout);
        conn.idle = false;
        if (ec) co_return Opening::Gone;
        buffer.commit(got);
    }
}

// Ends the connection after its last answer (or a refusal, written first). Closing with unread
// input would reset the connection and destroy the reply (a refused oversized body is still
// arriving): read and discard for a short while first.
asio::awaitable<void> finish(H1Connection& conn, std::optional<Response> refusal) {
    conn.hang_up->disarm(conn.socket);
    if (refusal) co_await write_response(conn, std::move(*refusal), false, 11);
    beast::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.expect(TimeoutKind::Linger, std::chrono::seconds(2));
    // On the heap: an array here would sit in every session's coroutine frame all its life.
    constexpr std::size_t kSink = 16384;
    auto sink = std::make_unique_for_overwrite<char[]>(kSink);
    for (std::size_t drained = 0; drained < 4 * conn.service->max_body;) {
        auto [ec, n] =
            co_await conn.socket.async_read_some(asio::buffer(sink.get(), kSink), kToken);
        if (ec) break;
        drained += n;
    }
}

std::optional<Response> refusal_for(int status) {
    return status == 503 ? busy_response() : head_error_response(status);
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Service> service,
                              std::shared_ptr<HangUpWatch> hang_up) {
    H1Connection conn(std::move(socket), hang_up, std::move(service));
    // However the session ends, a wake-up still queued for the watch finds it inactive.
    struct Quiet {
        HangUpWatch& watch;
        ~Quiet() { watch.active = false; }
    } quiet{*hang_up};
    beast::flat_buffer buffer;
    if (co_await open(conn, buffer) != Opening::Http1) co_return;
    std::optional<Response> refusal;
    for (bool first = true;; first = false) {
        // Between requests the idle limit applies until the next one starts.
        if (!first && buffer.size() == 0) {
            auto [ec, got] =
                co_await read_more(conn, buffer, TimeoutKind::Idle, conn.service->idle_timeout);
            conn.idle = false;
            if (ec) co_return;
            buffer.commit(got);
        }
        InFlight busy;
        ReadRequest got = co_await read_request(conn, buffer);
        if (got.outcome == ReadRequest::Outcome::Gone) co_return;
        if (got.outcome == ReadRequest::Outcome::Refused) {
            refusal = refusal_for(got.refusal);
            break;
        }
        // Everything the handler (and a long stream) needs is in the request: an empty read
        // buffer is not held meanwhile.
        if (buffer.size() == 0) buffer.shrink_to_fit();
        conn.serving();
        Response response = co_await conn.service->handler(std::move(got.request));
        got.hold.release();
        bool keep_alive = got.keep_alive && !draining();
        conn.hang_up->body = response.stream.get();
        bool written = co_await write_response(conn, std::move(response), keep_alive, got.version);
        conn.hang_up->body = nullptr;
        conn.disarm();
        conn.hang_up->disarm(conn.socket);
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (!written || !keep_alive || cancelled != asio::cancellation_type::none) break;
    }
    co_await finish(conn, std::move(refusal));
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

void HttpServer::drain() {
    stop_accepting();
    for (auto* worker : workers_) Watchdog::drain_all(*worker);
}

tcp::endpoint HttpServer::local_endpoint() const {
    return acceptor_.local_endpoint();
}

}  // namespace talvorin::net
