// The server: builds the shared state from the configuration, binds and serves; reloads the
// configuration in one step and drains before exit when signalled.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "net/runtime.hpp"
#include "server/app_state.hpp"

namespace talvorin {

// Where a reload reads the configuration, and what the command line holds over it.
struct ConfigSource {
    std::filesystem::path path;
    std::optional<std::string> log_level;  // -l, which outranks logging.level
    bool colour = true;
};

class Server {
public:
    static std::expected<Server, Error> create(Config config, Runtime& runtime,
                                               ConfigSource source = {});
    // Serves until serving fails.
    std::expected<void, Error> run();

    // Loads the configuration again and swaps it in whole: requests in flight finish on the
    // old one, later ones see the new one; a file that fails to load changes nothing.
    // Everything but server.bind takes effect. Safe to call from any thread.
    void reload();
    // Stops accepting connections and waits, up to server.shutdown_grace_secs, for the
    // requests in flight to finish. Safe to call from any thread.
    void drain();

    boost::asio::ip::tcp::endpoint addr;

private:
    struct Control;
    Server(std::shared_ptr<Control> control, boost::asio::ip::tcp::endpoint a, Runtime& r)
        : addr(std::move(a)), control_(std::move(control)), runtime_(&r) {}
    std::shared_ptr<Control> control_;
    Runtime* runtime_;
};

// "127.0.0.1:8080" or "[::1]:9000"; no host names.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text);

}  // namespace talvorin
