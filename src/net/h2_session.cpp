// Cleartext HTTP/2 with nghttp2. The nghttp2 session is not thread-safe: the reader, the
// writer, the handlers and the body pumps of one connection all run on its strand.
#include "net/h2_session.hpp"

#include "ascii.hpp"
#include "net/coro.hpp"

#include <nghttp2/nghttp2.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>

namespace talvorin::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A one-shot wake-up for a coroutine waiting on the strand.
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
    // Response body source: whole body, or chunks pumped from a BodyStream.
    std::string pending;
    std::size_t offset = 0;
    bool finished = false;  // nothing more will be appended
    bool failed = false;
    bool deferred = false;
    Event drained;
    std::unique_ptr<BodyStream> body;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<const Service> handler)
        : socket_(std::move(socket)),
          handler_(std::move(handler)),
          wake_writer_(socket_.get_executor()) {}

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
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
        // The initial-window setting covers streams only; the connection window is raised here.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
        return true;
    }

    bool feed(std::string_view data) {
        auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                           data.size());
        wake_writer_.notify();
        return rv >= 0;
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        socket_.close(ec);
        wake_writer_.notify();
        for (auto& [id, s] : streams_) s->drained.notify();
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
            c->streams_[frame->hd.stream_id] = std::make_shared<Stream>(c->socket_.get_executor());
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user) {
        auto* c = static_cast<Connection*>(user);
        auto it = c->streams_.find(frame->hd.stream_id);
        if (it == c->streams_.end()) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        auto& req = it->second->request;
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
        if (s.body_bytes > c->handler_->max_body) {
            // Keep reading and discarding; the handler answers 413 once the body ends.
            s.request.body_too_large = true;
            s.request.body.clear();
            s.request.body.shrink_to_fit();
        } else {
            s.request.body.append(reinterpret_cast<const char*>(data), len);
        }
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Connection*>(user);
        bool request_done = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (!request_done) return 0;
        auto it = c->streams_.find(frame->hd.stream_id);
        if (it == c->streams_.end()) return 0;
        spawn(c->socket_.get_executor(),
              handle(c->shared_from_this(), frame->hd.stream_id, it->second), "HTTP/2 stream");
        return 0;
    }

    static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
        auto* c = static_cast<Connection*>(user);
        auto it = c->streams_.find(stream_id);
        if (it == c->streams_.end()) return 0;
        it->second->finished = true;
        it->second->drained.notify();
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
        if (self->closed_ || !self->streams_.contains(id)) co_return;
        if (response.drop_connection) {
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id,
                                      NGHTTP2_INTERNAL_ERROR);
            self->wake_writer_.notify();
            co_return;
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
        if (nghttp2_submit_response(self->session_, id, nva.data(), nva.size(), &provider) != 0) {
            co_return;
        }
        self->wake_writer_.notify();
        if (stream->body) co_await pump(self, id, stream);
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
    bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_h2(tcp::socket socket, std::string received,
                               std::shared_ptr<const Service> handler) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(handler));
    co_await connection->run(std::move(received));
}

}  // namespace talvorin::net
