// Server construction and the serving loop.
#include "server/server.hpp"

#include "host_port.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <charconv>

#include "logging.hpp"
#include "net/http_server.hpp"
#include "server/routes.hpp"

namespace talvorin {

namespace asio = boost::asio;
using asio::ip::tcp;

std::expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
    constexpr std::string_view kInvalid = "invalid socket address syntax";
    auto split = split_host_port(text);
    if (!split || split->port.empty()) {
        return std::unexpected(std::string(kInvalid));
    }
    std::string_view host = split->host;
    std::string_view port = split->port;
    std::uint16_t port_number = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) {
        return std::unexpected(std::string(kInvalid));
    }
    boost::system::error_code aec;
    asio::ip::address address;
    if (split->bracketed) {
        address = asio::ip::make_address_v6(std::string(host), aec);
    } else {
        // Only the dotted-quad form; inet_pton would also take shorter forms.
        int dots = 0;
        for (char c : host) {
            if (c == '.')
                ++dots;
            else if (c < '0' || c > '9')
                return std::unexpected(std::string(kInvalid));
        }
        if (dots != 3) return std::unexpected(std::string(kInvalid));
        address = asio::ip::make_address_v4(std::string(host), aec);
    }
    if (aec) return std::unexpected(std::string(kInvalid));
    return tcp::endpoint(address, port_number);
}

std::expected<Server, Error> Server::create(Config config, Runtime& runtime) {
    auto addr = parse_socket_address(config.server.bind);
    if (!addr) {
        return std::unexpected(
            Error(ConfigError::validation("Invalid bind address: " + addr.error())));
    }
    auto pipeline = Pipeline::create(config, runtime.contexts());
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    net::ClientOptions options;
    options.timeout_secs = config.server.upstream_timeout_secs;
    auto client = net::HttpClient::create(runtime.contexts(), options);
    if (!client) return std::unexpected(Error(ConfigError::validation(client.error())));
    bool loopback = addr->address().is_loopback();
    std::string bind_host = addr->address().is_v6()
                                ? fmt::format("[{}]", addr->address().to_string())
                                : addr->address().to_string();
    auto stats = std::make_shared<StatsRegistry>(
        config.configured_models(), static_cast<std::size_t>(config.server.max_client_model_names));
    auto local = std::make_shared<LocalEndpoint>(config.llm);
    auto state = std::make_shared<AppState>(
        AppState{std::move(config), std::move(*pipeline), std::move(*client), std::move(stats),
                 std::move(local), std::make_shared<Metrics>(), loopback, std::move(bind_host)});
    return Server(std::move(state), *addr, runtime);
}

std::expected<void, Error> Server::run() {
    auto& context = runtime_->context();
    const auto& workers = runtime_->contexts();
    // Handlers share one copy of the state; its pipeline is built afresh from the copied
    // configuration, as every copy owns its own.
    auto pipeline = Pipeline::create(state->config, workers);
    if (!pipeline) {
        std::fprintf(stderr, "Failed to clone pipeline: %s\n", pipeline.error().display().c_str());
        std::exit(1);
    }
    auto shared = std::make_shared<const AppState>(
        AppState{state->config, std::move(*pipeline), state->client, state->stats, state->local,
                 state->metrics, state->bind_loopback, state->bind_host});
    std::string where = addr.address().is_v6()
                            ? fmt::format("[{}]:{}", addr.address().to_string(), addr.port())
                            : fmt::format("{}:{}", addr.address().to_string(), addr.port());
    logging::info(logging::kServer, "Starting TALVORIN proxy server on {}", where);
    const auto& limits = shared->config.server;
    auto seconds = [](std::uint64_t s) {
        return std::chrono::milliseconds(std::min<std::uint64_t>(s, 1u << 30) * 1000);
    };
    net::Service service{
        .handler = [shared](net::Request req) { return route(shared, std::move(req)); },
        .max_body = static_cast<std::size_t>(limits.max_body_bytes),
        .max_header_bytes = static_cast<std::size_t>(limits.max_header_bytes),
        .header_timeout = seconds(limits.header_timeout_secs),
        .body_timeout = seconds(limits.body_timeout_secs),
        .idle_timeout = seconds(limits.idle_timeout_secs),
        .budget =
            std::make_shared<net::BodyBudget>(static_cast<std::size_t>(limits.max_buffered_bytes)),
    };
    auto server = net::HttpServer::bind(context, addr, std::move(service), workers);
    if (!server) return std::unexpected(Error(server.error()));
    (*server)->start();
    try {
        runtime_->run();
    } catch (const std::exception& e) {
        return std::unexpected(Error(IoError::other(fmt::format("Server error: {}", e.what()))));
    }
    return {};
}

}  // namespace talvorin
