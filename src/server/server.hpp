// The server: builds the shared state from the configuration, binds and serves.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>

#include "config.hpp"
#include "error.hpp"
#include "net/runtime.hpp"
#include "server/app_state.hpp"

namespace talvorin {

class Server {
public:
    static std::expected<Server, Error> create(Config config, Runtime& runtime);
    // Serves until serving fails.
    std::expected<void, Error> run();

    std::shared_ptr<AppState> state;
    boost::asio::ip::tcp::endpoint addr;

private:
    Server(std::shared_ptr<AppState> s, boost::asio::ip::tcp::endpoint a, Runtime& r)
        : state(std::move(s)), addr(a), runtime_(&r) {}
    Runtime* runtime_;
};

// "127.0.0.1:8080" or "[::1]:9000"; no host names.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text);

}  // namespace talvorin
