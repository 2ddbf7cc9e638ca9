// Reading one HTTP/1.1 request: its head, the framing checks, and its body under the
// connection's time limits and the body budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/h1_connection.hpp"
#include "net/http.hpp"

namespace talvorin::net {

// A request read whole, or the answer it gets instead.
struct ReadRequest {
    enum class Outcome { Ready, Refused, Gone } outcome = Outcome::Gone;
    Request request;
    unsigned version = 11;
    bool keep_alive = false;
    int refusal = 0;        // the status of a refused request (the connection then closes)
    BodyBudget::Hold hold;  // its bytes' reservation, held until it is answered
};

// Reads the request whose first bytes are in `buffer`.
boost::asio::awaitable<ReadRequest> read_request(H1Connection& conn,
                                                 boost::beast::flat_buffer& buffer);

}  // namespace talvorin::net
