// The streams of an HTTP/2 connection: their header lists and bodies under the budgets and
// limits, their handlers, and their replies pulled as the client takes them.
#include <cstring>

#include "ascii.hpp"
#include "logging.hpp"
#include "net/coro.hpp"
#include "net/h2_connection.hpp"

namespace talvorin::net::h2 {

namespace asio = boost::asio;

void Connection::set_callbacks(nghttp2_session_callbacks* cbs) {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_sent);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_close);
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        const Service& service = *c->service_;
        auto s = std::make_shared<Stream>(
            c->socket_.get_executor(), BodyBudget::Hold(service.budget, c->client_),
            BodyPace(Clock::now(), service.body_timeout, service.body_min_rate));
        s->busy.emplace();
        c->streams_[frame->hd.stream_id] = std::move(s);
    }
    return 0;
}

namespace {

// Drops what a refused stream holds: the rest of its request is read and discarded.
void forget_request(Stream& s) {
    s.request.headers.clear();
    s.request.headers.shrink_to_fit();
    s.request.body.clear();
    s.request.body.shrink_to_fit();
    s.hold.release();
}

}  // namespace

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    // The decoded size counts as the header-list-size setting defines it, and is reserved as
    // a body is: indexed references expand a small block into a large list. A list past the
    // cap is refused as such even when the budget refused it first.
    std::size_t size = namelen + valuelen + 32;
    s.header_bytes += size;
    if (s.header_bytes > c->service_->max_header_bytes) {
        if (s.refused != Refusal::HeadersTooLarge) {
            s.refused = Refusal::HeadersTooLarge;
            forget_request(s);
        }
        return 0;
    }
    if (s.refused != Refusal::None) return 0;
    if (!s.hold.grow(size)) {
        s.refused = Refusal::OverBudget;
        forget_request(s);
        return 0;
    }
    c->keep_header(s, std::string_view(reinterpret_cast<const char*>(name), namelen),
                   std::string_view(reinterpret_cast<const char*>(value), valuelen));
    return 0;
}

void Connection::keep_header(Stream& s, std::string_view n, std::string_view v) {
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
}

int Connection::on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                        size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    s.body_bytes += len;
    s.pace.progress(len, Clock::now());
    if (s.request.body_too_large || s.refused != Refusal::None) return 0;
    if (s.body_bytes > c->service_->max_body) {
        // Read and discarded; the handler answers 413 once the body has ended.
        s.request.body_too_large = true;
        forget_request(s);
        return 0;
    }
    if (!s.hold.grow(len)) {
        c->refuse(stream_id, it->second, Refusal::OverBudget);
        return 0;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

// Answers a stream without its handler, at once: its request need not have ended.
void Connection::refuse(int32_t id, const std::shared_ptr<Stream>& s, Refusal why) {
    s->refused = why;
    forget_request(*s);
    int status = why == Refusal::HeadersTooLarge ? 431 : why == Refusal::TooSlow ? 408 : 0;
    submit(id, s, status ? head_error_response(status) : busy_response());
}

int Connection::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        c->settings_seen_ = true;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    auto s = it->second;
    bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (ended) s->request_done = true;
    // A header list refused is answered as soon as it has ended, whatever its body does.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        s->refused != Refusal::None) {
        c->refuse(frame->hd.stream_id, s, s->refused);
        return 0;
    }
    if (ended && s->refused == Refusal::None) c->request_ended(frame->hd.stream_id, s);
    return 0;
}

void Connection::request_ended(int32_t id, const std::shared_ptr<Stream>& s) {
    s->serving = true;
    spawn(socket_.get_executor(), handle(shared_from_this(), id, s), "HTTP/2 stream", s->cancel);
}

int Connection::on_frame_sent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    bool ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!ended) return 0;
    auto it = c->streams_.find(frame->hd.stream_id);
    // Answered before its request ended (refused): the client is asked to stop sending it.
    if (it != c->streams_.end() && !it->second->request_done) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_NO_ERROR);
    }
    return 0;
}

int Connection::on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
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
    // nghttp2 closes a stream when it packs the stream's last frame, before the writer has
    // sent it: the stream stays counted in flight until that buffer is written.
    if (s->busy) c->unwritten_.emplace_back();
    s->hold.release();
    c->streams_.erase(it);
    return 0;
}

ssize_t Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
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
    s->unsent_since = Clock::now();
    if (s->offset == s->pending.size()) {
        s->pending.clear();
        s->offset = 0;
        s->unsent_since = Clock::time_point::max();
        s->drained.notify();
        if (s->finished) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
}

asio::awaitable<void> Connection::handle(std::shared_ptr<Connection> self, int32_t id,
                                         std::shared_ptr<Stream> stream) {
    Response response = co_await self->service_->handler(std::move(stream->request));
    // The request has been handed on; its reservation ends with the handler's work.
    stream->hold.release();
    if (self->closed_ || !self->streams_.contains(id)) co_return;
    if (self->submit(id, stream, std::move(response)) && stream->body) {
        co_await pump(self, id, stream);
    }
    stream->serving = false;
}

namespace {

nghttp2_nv nv(std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Starts the response of stream `id`; false when there is none to send.
bool Connection::submit(int32_t id, const std::shared_ptr<Stream>& stream, Response response) {
    if (response.drop_connection) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        wake_writer_.notify();
        return false;
    }
    std::string status = std::to_string(response.status);
    std::vector<std::string> names;
    names.reserve(response.headers.size());
    std::vector<nghttp2_nv> nva;
    nva.push_back(nv(":status", status));
    for (const auto& h : response.headers) {
        names.push_back(ascii::lower(h.name));
        nva.push_back(nv(names.back(), h.value));
    }
    if (!response.stream) {
        stream->pending = std::move(response.body);
        stream->finished = true;
        if (!stream->pending.empty()) stream->unsent_since = Clock::now();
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

// Pulls the next chunk only when the previous one has gone to nghttp2, so a slow reader (a
// closed flow-control window) slows the producer: a stream holds at most one chunk.
asio::awaitable<void> Connection::pump(std::shared_ptr<Connection> self, int32_t id,
                                       std::shared_ptr<Stream> stream) {
    for (;;) {
        while (!stream->pending.empty() && !stream->finished && !self->closed_) {
            co_await stream->drained.wait();
        }
        if (self->closed_ || stream->finished) co_return;
        StreamItem item = co_await stream->body->next();
        if (self->closed_ || !self->streams_.contains(id)) co_return;
        if (auto* chunk = std::get_if<std::string>(&item)) {
            if (stream->pending.empty() && !chunk->empty()) stream->unsent_since = Clock::now();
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
        self->refresh_deadline();
        if (stream->failed) co_return;
    }
}

}  // namespace talvorin::net::h2
