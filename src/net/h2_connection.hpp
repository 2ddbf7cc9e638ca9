// One cleartext HTTP/2 connection and its streams. The nghttp2 session is not thread-safe:
// the reader, the writer, the handlers and the body pumps of one connection all run on its
// worker's one thread.
#pragma once

#include <nghttp2/nghttp2.h>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "net/body_pace.hpp"
#include "net/http.hpp"
#include "net/watchdog.hpp"

namespace talvorin::net::h2 {

using Clock = std::chrono::steady_clock;

// A one-shot wake-up for a coroutine of the connection.
class Event {
public:
    explicit Event(const boost::asio::any_io_executor& ex)
        : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::awaitable<void> wait();
    void notify() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

// Why a stream is answered without its handler.
enum class Refusal : std::uint8_t { None, HeadersTooLarge, OverBudget, TooSlow };

struct Stream {
    Stream(const boost::asio::any_io_executor& ex, BodyBudget::Hold h, BodyPace p)
        : hold(std::move(h)), pace(p), drained(ex) {}
    // First, so that it is given back after the request's bytes are freed.
    BodyBudget::Hold hold;  // its header list and body, reserved from the budgets
    Request request;
    BodyPace pace;  // of its DATA
    std::size_t body_bytes = 0;
    std::size_t header_bytes = 0;
    Refusal refused = Refusal::None;
    bool request_done = false;  // the whole request has arrived
    bool serving = false;       // its handler or body pump is still at work
    // Cancels the handler when the stream or the connection closes before it has answered.
    std::shared_ptr<boost::asio::cancellation_signal> cancel =
        std::make_shared<boost::asio::cancellation_signal>();
    // Response body source: whole body, or chunks pumped from a BodyStream.
    std::string pending;
    std::size_t offset = 0;
    bool finished = false;  // nothing more will be appended
    bool failed = false;
    bool deferred = false;
    // Since when reply bytes have waited for the client without any being taken.
    Clock::time_point unsent_since = Clock::time_point::max();
    Event drained;
    std::unique_ptr<BodyStream> body;
    // Counted in flight from its first header until the stream closes (its last frame
    // written or the stream reset), so a drain waits for the bytes, not just the handler.
    std::optional<InFlight> busy;

    bool receiving() const { return !request_done && refused == Refusal::None; }
};

// A stream whose final event went out was delivered: a close now cancels nothing.
inline bool delivered(const Stream& s) {
    return s.body && s.body->complete();
}

class Connection : public std::enable_shared_from_this<Connection>, public Watched {
public:
    Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
               std::shared_ptr<BodyBudget::Client> client);
    ~Connection() override;

    boost::asio::awaitable<void> run(std::string received);

protected:
    void expire(TimeoutKind kind) override;
    void drain() override;

private:
    // h2_session.cpp: the connection's life.
    bool init();
    bool feed(std::string_view data);
    void refresh_deadline();
    Clock::time_point next_deadline() const;
    void check_streams(Clock::time_point now);
    void say_goodbye();
    void close();
    void cancel_later(const std::shared_ptr<Stream>& s);
    static boost::asio::awaitable<void> writer(std::shared_ptr<Connection> self);
    boost::asio::awaitable<bool> write_out(const uint8_t* data, std::size_t n);

    // h2_streams.cpp: the streams.
    static void set_callbacks(nghttp2_session_callbacks* cbs);
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user);
    static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                       size_t len, void* user);
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user);
    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*);
    void keep_header(Stream& s, std::string_view name, std::string_view value);
    void request_ended(int32_t id, const std::shared_ptr<Stream>& s);
    void refuse(int32_t id, const std::shared_ptr<Stream>& s, Refusal why);
    bool submit(int32_t id, const std::shared_ptr<Stream>& stream, Response response);
    static boost::asio::awaitable<void> handle(std::shared_ptr<Connection> self, int32_t id,
                                               std::shared_ptr<Stream> stream);
    static boost::asio::awaitable<void> pump(std::shared_ptr<Connection> self, int32_t id,
                                             std::shared_ptr<Stream> stream);

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<const Service> service_;
    std::shared_ptr<BodyBudget::Client> client_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<Stream>> streams_;
    Event wake_writer_;
    std::string out_;
    std::deque<InFlight> unwritten_;  // closed streams whose last frame is not yet written
    // Since when the writer has waited for the client to take bytes without progress.
    Clock::time_point unwritten_since_ = Clock::time_point::max();
    bool closed_ = false;
    bool settings_seen_ = false;
    bool idle_ = false;
    bool going_away_ = false;  // an idle connection's goodbye: closed shortly after
    bool draining_ = false;    // the process stops: closed when its streams are done
};

}  // namespace talvorin::net::h2
