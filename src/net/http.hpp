// Protocol-neutral request and response values shared by the HTTP/1.1 and HTTP/2 servers
// and the handlers behind them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/body_budget.hpp"
#include "net/headers.hpp"

namespace talvorin::net {

struct Request {
    std::string method;
    std::string target;  // path and query as received
    Headers headers;     // names lower-case
    std::string body;
    bool body_too_large = false;  // the body passed the intake limit and was not kept
};

// One pull of a streamed body.
struct StreamEnd {};
struct StreamFailure {
    std::string message;
};
using StreamItem = std::variant<std::string, StreamEnd, StreamFailure>;

// A body produced chunk by chunk; the server pulls the next chunk only after the previous
// one was written, so a slow client slows the producer.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<StreamItem> next() = 0;
    // Whether what the client needed has gone out (an event stream's final event): a client
    // that leaves now has not cancelled anything.
    virtual bool complete() const { return false; }
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::unique_ptr<BodyStream> stream;  // when set, the body is streamed
    // A streamed body's announced length: sent as content-length (HTTP/1.1) instead of
    // chunked framing; a body that turns out longer or shorter ends the connection.
    std::optional<std::size_t> length;
    bool drop_connection = false;  // close without answering (like nginx's 444)

    static Response text(int status, std::string body, std::string_view content_type);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// What a listener serves: the handler, and the limits it puts on clients.
struct Service {
    Handler handler;
    std::size_t max_body = 2 * 1024 * 1024;    // larger bodies reach the handler as too large
    std::size_t max_header_bytes = 64 * 1024;  // a whole head; larger ones get 431
    // Zero means no limit: a whole request head, a pause within a body, an idle connection.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds body_timeout{30'000};
    std::chrono::milliseconds idle_timeout{60'000};
    // No progress writing a reply to the client for this long ends the request.
    std::chrono::milliseconds send_timeout{60'000};
    // The least average rate of a body past its first second, in bytes per second; 0: none.
    std::uint64_t body_min_rate = 1024;
    std::uint32_t max_streams = 100;  // concurrent streams of one HTTP/2 connection
    // Shared by every connection: bodies that would take it past its limit get 503.
    std::shared_ptr<BodyBudget> budget = nullptr;
};

// Requests whose client went away (closed its connection, reset its stream) before the
// answer was complete, process-wide.
std::uint64_t cancelled_requests();
void count_cancelled_request();

// Requests being served, process-wide: from their handler's start to their response's last
// write (or the end of their connection). A shutdown waits for it to reach zero.
std::uint64_t requests_in_flight();
// Set when the process is about to stop: HTTP/1.1 replies then close their connection.
void start_draining();
bool draining();
// Client connections open, process-wide; each holds one of these while it lives.
std::uint64_t open_client_connections();
class OpenConnection {
public:
    OpenConnection();
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};
class InFlight {
public:
    InFlight();
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// The answer to a request whose body the budget cannot hold.
Response busy_response();
// The answer to a request head that could not be read as HTTP (400) or is too large (431),
// or to a body too slow in coming (408).
Response head_error_response(int status);

// Whether a status is a success (2xx).
constexpr bool success(int status) {
    return status >= 200 && status <= 299;
}
std::string_view reason_phrase(int status);

}  // namespace talvorin::net
