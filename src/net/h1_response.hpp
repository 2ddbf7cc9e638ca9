// Writing one HTTP/1.1 response: whole, streamed with an announced length, or chunked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/h1_connection.hpp"
#include "net/http.hpp"

namespace talvorin::net {

// Writes `response` on the connection; false when the connection must end. Every wait for
// the client to take bytes is timed by the send time-out.
boost::asio::awaitable<bool> write_response(H1Connection& conn, Response response, bool keep_alive,
                                            unsigned version);

}  // namespace talvorin::net
