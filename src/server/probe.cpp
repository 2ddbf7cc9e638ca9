// The upstream probe: resolve, connect to each address in turn, log one line.
#include "server/probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "host_port.hpp"
#include "logging.hpp"
#include "net/coro.hpp"

namespace talvorin {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using net::kToken;

// An empty result means connected; otherwise the error's text.
asio::awaitable<std::optional<std::string>> attempt(std::string target) {
    auto executor = co_await asio::this_coro::executor;
    std::string host;
    std::string port;
    auto split = split_host_port(target);
    // A port is required here; probe_target() supplies one when the URL names none.
    if (!split || split->port.empty()) co_return "invalid socket address syntax";
    host = std::string(split->host);
    port = std::string(split->port);
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kToken);
    if (rec) co_return rec.message();
    if (results.empty()) co_return "could not resolve to any address";
    std::string last = "could not resolve to any address";
    for (const auto& entry : results) {
        // Each address gets a fresh socket, and the first that connects ends the loop. If all
        // fail, only the last one's error is reported.
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), kToken);
        if (!ec) co_return std::nullopt;  // closed at once without sending anything
        last = ec.message();
    }
    co_return last;
}

asio::awaitable<void> probe(std::string target) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, std::chrono::seconds(5));
    // Whichever finishes first cancels the other. The five seconds cover the name lookup and all
    // connection attempts together, so a host with several slow addresses may time out before the
    // last is tried. A failed attempt returns text and does not throw, so it ends the wait at
    // once. `target` is copied in because the log lines below still need it.
    auto outcome = co_await (attempt(target) || limit.async_wait(kToken));
    if (outcome.index() == 1) {
        logging::error(logging::kServer, "TCP probe {} → timed out (5s)", target);
    } else if (auto& error = std::get<0>(outcome)) {
        logging::error(logging::kServer, "TCP probe {} → unreachable: {}", target, *error);
    } else {
        logging::info(logging::kServer, "TCP probe {} → reachable", target);
    }
}

}  // namespace

std::string probe_target(std::string_view base_url) {
    auto parts = split_url(base_url);
    // Any scheme other than http gets 443.
    std::string_view default_port = parts.scheme == "http" ? "80" : "443";
    std::string_view authority = parts.authority;
    auto split = split_host_port(authority);
    // An authority with a port is kept as it is: "host:8443" stays, while "host" under http
    // becomes "host:80".
    if (split && !split->port.empty()) return std::string(authority);
    return std::string(authority) + ":" + std::string(default_port);
}

void probe_upstream(const asio::any_io_executor& executor, std::string target) {
    // The string is moved into the coroutine, so the caller need not keep it alive while the probe
    // runs.
    net::spawn(executor, probe(std::move(target)), "TCP probe");
}

}  // namespace talvorin
