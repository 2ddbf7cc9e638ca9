// Protocol-neutral request and response values shared by the HTTP/1.1 and HTTP/2 servers
// and the handlers behind them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::unique_ptr<BodyStream> stream;  // when set, the body is streamed
    bool drop_connection = false;        // close without answering (like nginx's 444)

    static Response text(int status, std::string body, std::string_view content_type);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// What a listener serves: the handler, and the largest request body it keeps.
struct Service {
    Handler handler;
    std::size_t max_body = 2 * 1024 * 1024;
};

std::string_view reason_phrase(int status);

}  // namespace talvorin::net
