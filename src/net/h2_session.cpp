// Cleartext HTTP/2 with nghttp2: the connection's life (handshake, reading, writing, time
// limits, the goodbye). Its streams are in h2_streams.cpp.
#include "net/h2_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "net/coro.hpp"
#include "net/h2_connection.hpp"
#include "net/write_now.hpp"

namespace talvorin::net {
namespace h2 {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> Event::wait() {
    co_await timer_.async_wait(kToken);
    timer_.expires_at(asio::steady_timer::time_point::max());
}

Connection::Connection(tcp::socket socket, std::shared_ptr<const Service> service,
                       std::shared_ptr<BodyBudget::Client> client)
    : Watched(static_cast<asio::io_context&>(
          asio::query(socket.get_executor(), asio::execution::context))),
      socket_(std::move(socket)),
      service_(std::move(service)),
      client_(std::move(client)),
      wake_writer_(socket_.get_executor()) {
    // The preface and the client's SETTINGS must arrive within the header limit.
    expect(TimeoutKind::Handshake, service_->header_timeout);
}

Connection::~Connection() {
    if (session_) nghttp2_session_del(session_);
}

asio::awaitable<void> Connection::run(std::string received) {
    if (!init()) co_return;
    auto self = shared_from_this();
    spawn(socket_.get_executor(), writer(self), "HTTP/2 writer");
    if (!feed(received)) {
        close();
        co_return;
    }
    std::array<char, 16384> buf{};
    while (!closed_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kToken);
        if (ec || !feed(std::string_view(buf.data(), n))) break;
    }
    close();
}

bool Connection::init() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    set_callbacks(cbs);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, service_->max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(service_->max_header_bytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // The initial-window setting covers streams only; the connection window is raised here.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    return true;
}

bool Connection::feed(std::string_view data) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size());
    wake_writer_.notify();
    refresh_deadline();
    return rv >= 0;
}

// The earliest moment one of the connection's waits fails: a stream's body falling behind its
// pace, a stream's reply bytes not taken, or the writer not getting rid of its bytes.
Clock::time_point Connection::next_deadline() const {
    auto at = Clock::time_point::max();
    auto send = service_->send_timeout;
    for (const auto& [id, s] : streams_) {
        if (s->receiving()) at = std::min(at, s->pace.deadline());
        if (send.count() > 0 && s->unsent_since != Clock::time_point::max()) {
            at = std::min(at, s->unsent_since + send);
        }
    }
    if (send.count() > 0 && unwritten_since_ != Clock::time_point::max()) {
        at = std::min(at, unwritten_since_ + send);
    }
    return at;
}

// What the connection waits for decides its time limit: the client's SETTINGS, its streams'
// bodies and replies, or (with no stream open) the next stream.
void Connection::refresh_deadline() {
    if (closed_ || going_away_ || !settings_seen_) return;
    if (streams_.empty() && unwritten_since_ == Clock::time_point::max()) {
        if (!idle_ && !draining_) expect(TimeoutKind::Idle, service_->idle_timeout);
        idle_ = true;
        return;
    }
    idle_ = false;
    expect_at(TimeoutKind::Body, next_deadline());
}

// Each stream is held to its own pace: frames of other streams (or PINGs) do not keep a
// stalled body alive.
void Connection::check_streams(Clock::time_point now) {
    auto send = service_->send_timeout;
    if (send.count() > 0 && unwritten_since_ != Clock::time_point::max() &&
        now - unwritten_since_ >= send) {
        count_client_timeout(TimeoutKind::Send);
        logging::debug(logging::kServer, "Closing an HTTP/2 connection: send time-out");
        close();
        return;
    }
    std::vector<std::pair<int32_t, std::shared_ptr<Stream>>> due;
    for (const auto& [id, s] : streams_) {
        bool slow = s->receiving() && (s->pace.stalled(now) || s->pace.too_slow(now));
        bool unsent = send.count() > 0 && s->unsent_since != Clock::time_point::max() &&
                      now - s->unsent_since >= send;
        if (slow || unsent) due.emplace_back(id, s);
    }
    for (auto& [id, s] : due) {
        if (s->receiving()) {
            count_client_timeout(TimeoutKind::Body);
            refuse(id, s, Refusal::TooSlow);
            continue;
        }
        // The client stopped taking this stream's reply: it ends as a reset would end it.
        count_client_timeout(TimeoutKind::Send);
        logging::debug(logging::kServer, "Resetting an HTTP/2 stream: send time-out");
        s->unsent_since = Clock::time_point::max();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    wake_writer_.notify();
    refresh_deadline();
}

void Connection::expire(TimeoutKind kind) {
    if (closed_) return;
    if (kind == TimeoutKind::Body) {
        check_streams(Clock::now());
        return;
    }
    if (kind != TimeoutKind::Linger) count_client_timeout(kind);
    if (kind == TimeoutKind::Idle) {
        // An idle connection is told first, so the client opens no stream on it; the close
        // follows once the goodbye is written, or shortly after at the latest.
        logging::debug(logging::kServer, "Closing an idle HTTP/2 connection");
        say_goodbye();
        going_away_ = true;
        expect(TimeoutKind::Linger, std::chrono::seconds(1));
        return;
    }
    if (kind != TimeoutKind::Linger) {
        logging::debug(logging::kServer, "Closing an HTTP/2 connection: handshake time-out");
    }
    close();
}

void Connection::say_goodbye() {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wake_writer_.notify();
}

void Connection::drain() {
    // Streams already begun are served; later ones are refused by the goodbye, and the
    // connection closes once the last is done (the writer sees nothing more to do).
    if (closed_ || draining_ || going_away_ || !session_) return;
    draining_ = true;
    say_goodbye();
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    disarm();
    boost::system::error_code ec;
    socket_.close(ec);
    unwritten_.clear();
    wake_writer_.notify();
    for (auto& [id, s] : streams_) {
        s->drained.notify();
        if (s->serving) {
            if (!delivered(*s)) count_cancelled_request();
            cancel_later(s);
        }
    }
}

// Cancels a stream's handler from outside nghttp2's callbacks.
void Connection::cancel_later(const std::shared_ptr<Stream>& s) {
    asio::post(socket_.get_executor(),
               [cancel = s->cancel] { cancel->emit(asio::cancellation_type::terminal); });
}

// Writes what nghttp2 packed, timing every wait for the client to take it.
asio::awaitable<bool> Connection::write_out(const uint8_t* data, std::size_t n) {
    // The buffer is valid only until the next call into the session.
    out_.assign(reinterpret_cast<const char*>(data), n);
    auto ec = co_await write_now(socket_, asio::buffer(out_), [this](bool waiting) {
        unwritten_since_ = waiting ? Clock::now() : Clock::time_point::max();
        refresh_deadline();
    });
    co_return !ec;
}

asio::awaitable<void> Connection::writer(std::shared_ptr<Connection> self) {
    while (!self->closed_) {
        bool wrote = false;
        for (;;) {
            const uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(self->session_, &data);
            if (n < 0 || (n > 0 && !co_await self->write_out(data, static_cast<std::size_t>(n)))) {
                self->close();
                co_return;
            }
            if (n == 0) break;
            wrote = true;
        }
        // Whatever nghttp2 had packed is written: the streams it closed are done.
        self->unwritten_.clear();
        // Sending may have closed streams, which changes what the connection waits for.
        self->refresh_deadline();
        if (!nghttp2_session_want_read(self->session_) &&
            !nghttp2_session_want_write(self->session_)) {
            self->close();
            co_return;
        }
        if (!wrote) co_await self->wake_writer_.wait();
    }
}

}  // namespace h2

boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string received,
                                      std::shared_ptr<const Service> service,
                                      std::shared_ptr<BodyBudget::Client> client) {
    auto connection =
        std::make_shared<h2::Connection>(std::move(socket), std::move(service), std::move(client));
    co_await connection->run(std::move(received));
}

}  // namespace talvorin::net
