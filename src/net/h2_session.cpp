// Cleartext HTTP/2 with nghttp2. The nghttp2 session is not thread-safe: the reader, the
// writer, the handlers and the body pumps of one connection all run on its worker's one thread.
#include "net/h2_session.hpp"

#include "ascii.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "net/watchdog.hpp"

#include <nghttp2/nghttp2.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

namespace talvorin::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A one-shot wake-up for a coroutine of the connection.
class Event {
public:
    explicit Event(const asio::any_io_executor& ex)
        : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() {
        co_await timer_.async_wait(kToken);
        timer_.expires_at(asio::steady_timer::time_point::max());
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

struct Stream {
    explicit Stream(const asio::any_io_executor& ex) : drained(ex) {}
    Request request;
    std::size_t body_bytes = 0;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool over_budget = false;
    bool request_done = false;  // the whole request has arrived
    bool serving = false;       // its handler or body pump is still at work
    BodyBudget::Hold hold;      // the body's bytes reserved from the process budget
    // Cancels the handler when the stream or the connection closes before it has answered.
    std::shared_ptr<asio::cancellation_signal> cancel =
        std::make_shared<asio::cancellation_signal>();
    // Response body source: whole body, or chunks pumped from a BodyStream.
    std::string pending;
    std::size_t offset = 0;
    bool finished = false;  // nothing more will be appended
    bool failed = false;
    bool deferred = false;
    Event drained;
    std::unique_ptr<BodyStream> body;
    // Counted in flight from its handler's start until the stream closes (its last frame
    // written or the stream reset), so a drain waits for the bytes, not just the handler.
    std::optional<InFlight> busy;
};

// A stream whose final event went out was delivered: a close now cancels nothing.
bool delivered(const Stream& s) {
    return s.body && s.body->complete();
}

class Connection : public std::enable_shared_from_this<Connection>, public Watched {
public:
    Connection(tcp::socket socket, std::shared_ptr<const Service> handler)
        : Watched(static_cast<asio::io_context&>(
              asio::query(socket.get_executor(), asio::execution::context))),
          socket_(std::move(socket)),
          handler_(std::move(handler)),
          wake_writer_(socket_.get_executor()),
          buffered_cap_(std::max<std::size_t>(handler_->max_body, 64u << 20)) {
        // The preface and the client's SETTINGS must arrive within the header limit.
        expect(TimeoutKind::Handshake, handler_->header_timeout);
    }

    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(std::string received) {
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

protected:
    void expire(TimeoutKind kind) override {
        if (kind != TimeoutKind::Linger) count_client_timeout(kind);
        if (kind == TimeoutKind::Idle && !closed_) {
            // An idle connection is told first, so the client opens no stream on it; the
            // close follows once the goodbye is written, or shortly after at the latest.
            logging::debug(logging::kServer, "Closing an idle HTTP/2 connection");
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            going_away_ = true;
            expect(TimeoutKind::Linger, std::chrono::seconds(1));
            wake_writer_.notify();
            return;
        }
        if (kind != TimeoutKind::Linger) {
            logging::debug(logging::kServer, "Closing an HTTP/2 connection: {} time-out",
                           kind == TimeoutKind::Handshake ? "handshake" : "body");
        }
        close();
    }

private:
    bool init() {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_close);
        int rv = nghttp2_session_server_new(&session_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0) return false;
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, handler_->max_streams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
             static_cast<uint32_t>(handler_->max_header_bytes)},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        // The initial-window setting covers streams only; the connection window is raised here.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
        return true;
    }

    bool feed(std::string_view data) {
        auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                           data.size());
        wake_writer_.notify();
        refresh_deadline();
        return rv >= 0;
    }

    // What the connection waits for decides its time limit: the client's SETTINGS, the rest
    // of a request body, or (with nothing in flight) the next stream.
    void refresh_deadline() {
        if (closed_ || going_away_ || !settings_seen_) return;
        bool receiving = false;
        for (const auto& [id, s] : streams_) receiving = receiving || !s->request_done;
        if (receiving) {
            expect(TimeoutKind::Body, handler_->body_timeout);
            idle_ = false;
        } else if (streams_.empty()) {
            if (!idle_) expect(TimeoutKind::Idle, handler_->idle_timeout);
            idle_ = true;
        } else {
            disarm();
            idle_ = false;
        }
    }

    void close() {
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
    void cancel_later(const std::shared_ptr<Stream>& s) {
        asio::post(socket_.get_executor(),
                   [cancel = s->cancel] { cancel->emit(asio::cancellation_type::terminal); });
    }

    // Takes `n` more body bytes of `s` into the connection's and the process's budgets.
    bool reserve(Stream& s, std::size_t n) {
        if (buffered_ + n > buffered_cap_ || !s.hold.grow(n)) return false;
        buffered_ += n;
        return true;
    }

    void release(Stream& s) {
        buffered_ -= s.hold.bytes();
        s.hold.release();
    }

    static asio::awaitable<void> writer(std::shared_ptr<Connection> self) {
        while (!self->closed_) {
            bool wrote = false;
            for (;;) {
                const uint8_t* data = nullptr;
                auto n = nghttp2_session_mem_send(self->session_, &data);
                if (n < 0) {
                    self->close();
                    co_return;
                }
                if (n == 0) break;
                // The buffer is valid only until the next call into the session.
                self->out_.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
                auto [ec, w] =
                    co_await asio::async_write(self->socket_, asio::buffer(self->out_), kToken);
                if (ec) {
                    self->close();
                    co_return;
                }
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

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Connection*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto s = std::make_shared<Stream>(c->socket_.get_executor());
            s->hold = BodyBudget::Hold(c->handler_->budget);
            c->streams_[frame->hd.stream_id] = std::move(s);
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user) {
        auto* c = static_cast<Connection*>(user);
        auto it = c->streams_.find(frame->hd.stream_id);
        if (it == c->streams_.end()) return 0;
        auto& s = *it->second;
        // The decoded size counts as the header-list-size setting defines it; a list over
        // the limit is dropped as it arrives (indexed references expand without bound) and
        // the stream is answered 431.
        s.header_bytes += namelen + valuelen + 32;
        if (s.header_bytes > c->handler_->max_header_bytes) {
            if (!s.headers_too_large) {
                s.headers_too_large = true;
                s.request.headers.clear();
                s.request.headers.shrink_to_fit();
            }
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        auto& req = s.request;
        if (n == ":method") {
            req.method = v;
        } else if (n == ":path") {
            req.target = v;
        } else if (n == ":authority") {
            req.headers.push_back({"host", std::string(v)});
        } else if (!n.starts_with(':')) {
            req.headers.push_back({std::string(n), std::string(v)});
        }
        return 0;
    }

    static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                       size_t len, void* user) {
        auto* c = static_cast<Connection*>(user);
        auto it = c->streams_.find(stream_id);
        if (it == c->streams_.end()) return 0;
        auto& s = *it->second;
        s.body_bytes += len;
        if (s.request.body_too_large || s.over_budget || s.headers_too_large) return 0;
        if (s.body_bytes > c->handler_->max_body || !c->reserve(s, len)) {
            // Keep reading and discarding; the stream is answered once its body ends (413
            // by the handler, or 503 here).
            (s.body_bytes > c->handler_->max_body ? s.request.body_too_large : s.over_budget) =
                true;
            c->release(s);
            s.request.body.clear();
            s.request.body.shrink_to_fit();
            return 0;
        }
        s.request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Connection*>(user);
        if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            c->settings_seen_ = true;
        }
        bool request_done = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (!request_done) return 0;
        auto it = c->streams_.find(frame->hd.stream_id);
        if (it == c->streams_.end()) return 0;
        auto& s = it->second;
        s->request_done = true;
        auto self = c->shared_from_this();
        if (s->headers_too_large || s->over_budget) {
            // Refused here: the handler never sees the request.
            c->submit(frame->hd.stream_id, s,
                      s->headers_too_large ? head_error_response(431) : busy_response());
            return 0;
        }
        s->serving = true;
        s->busy.emplace();
        spawn(c->socket_.get_executor(), handle(self, frame->hd.stream_id, s), "HTTP/2 stream",
              s->cancel);
        return 0;
    }

    static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
        auto* c = static_cast<Connection*>(user);
        auto it = c->streams_.find(stream_id);
        if (it == c->streams_.end()) return 0;
        auto& s = it->second;
        s->finished = true;
        s->drained.notify();
        // A stream reset by the client ends its handler and the transfer behind it.
        if (s->serving) {
            if (!delivered(*s)) {
                count_cancelled_request();
                logging::debug(logging::kServer, "HTTP/2 stream closed by the client: cancelling");
            }
            c->cancel_later(s);
        }
        // nghttp2 closes a stream when it packs the stream's last frame, before the writer
        // has sent it: the stream stays counted in flight until that buffer is written.
        if (s->busy) c->unwritten_.emplace_back();
        c->release(*s);
        c->streams_.erase(it);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<Stream*>(source->ptr);
        std::size_t available = s->pending.size() - s->offset;
        if (available == 0) {
            if (s->failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            if (s->finished) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            s->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        std::size_t n = std::min(available, length);
        std::memcpy(buf, s->pending.data() + s->offset, n);
        s->offset += n;
        if (s->offset == s->pending.size()) {
            s->pending.clear();
            s->offset = 0;
            s->drained.notify();
            if (s->finished) *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    static asio::awaitable<void> handle(std::shared_ptr<Connection> self, int32_t id,
                                        std::shared_ptr<Stream> stream) {
        Response response = co_await self->handler_->handler(std::move(stream->request));
        // The body has been handed on; its reservation ends with the handler's work.
        self->release(*stream);
        if (self->closed_ || !self->streams_.contains(id)) co_return;
        if (self->submit(id, stream, std::move(response)) && stream->body) {
            co_await pump(self, id, stream);
        }
        stream->serving = false;
    }

    // Starts the response of stream `id`; false when there is none to send.
    bool submit(int32_t id, const std::shared_ptr<Stream>& stream, Response response) {
        if (response.drop_connection) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            wake_writer_.notify();
            return false;
        }
        std::vector<nghttp2_nv> nva;
        std::string status = std::to_string(response.status);
        std::vector<std::string> names;
        names.reserve(response.headers.size());
        auto nv = [](std::string_view n, std::string_view v) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                              v.size(), NGHTTP2_NV_FLAG_NONE};
        };
        nva.push_back(nv(":status", status));
        for (const auto& h : response.headers) {
            names.push_back(ascii::lower(h.name));
            nva.push_back(nv(names.back(), h.value));
        }
        if (!response.stream) {
            stream->pending = std::move(response.body);
            stream->finished = true;
        } else {
            stream->body = std::move(response.stream);
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = stream.get();
        provider.read_callback = &read_body;
        if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider) != 0) {
            return false;
        }
        wake_writer_.notify();
        return true;
    }

    // Pulls the next chunk only when the previous one has gone to nghttp2, so a slow reader
    // (a closed flow-control window) slows the producer.
    static asio::awaitable<void> pump(std::shared_ptr<Connection> self, int32_t id,
                                      std::shared_ptr<Stream> stream) {
        for (;;) {
            while (!stream->pending.empty() && !stream->finished && !self->closed_) {
                co_await stream->drained.wait();
            }
            if (self->closed_ || stream->finished) co_return;
            StreamItem item = co_await stream->body->next();
            if (self->closed_ || !self->streams_.contains(id)) co_return;
            if (auto* chunk = std::get_if<std::string>(&item)) {
                stream->pending.append(*chunk);
            } else if (std::holds_alternative<StreamEnd>(item)) {
                stream->finished = true;
            } else {
                stream->failed = true;
            }
            if (stream->deferred) {
                stream->deferred = false;
                nghttp2_session_resume_data(self->session_, id);
            }
            self->wake_writer_.notify();
            if (stream->failed) co_return;
        }
    }

    tcp::socket socket_;
    std::shared_ptr<const Service> handler_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<Stream>> streams_;
    Event wake_writer_;
    std::string out_;
    std::deque<InFlight> unwritten_;  // closed streams whose last frame is not yet written
    std::size_t buffered_ = 0;        // request body bytes held across the connection's streams
    std::size_t buffered_cap_;
    bool closed_ = false;
    bool settings_seen_ = false;
    bool idle_ = false;
    bool going_away_ = false;
};

}  // namespace

asio::awaitable<void> serve_h2(tcp::socket socket, std::string received,
                               std::shared_ptr<const Service> handler) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(handler));
    co_await connection->run(std::move(received));
}

}  // namespace talvorin::net
