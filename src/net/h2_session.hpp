// Serves one cleartext HTTP/2 connection with nghttp2.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "net/http.hpp"

namespace talvorin::net {

// `received` holds the bytes already read from the socket (the client preface included).
// Runs until the connection ends; must be awaited on the connection's worker (one thread).
// `client` holds the connection's share of the body budget (none without a budget).
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string received,
                                      std::shared_ptr<const Service> service,
                                      std::shared_ptr<BodyBudget::Client> client);

}  // namespace talvorin::net
