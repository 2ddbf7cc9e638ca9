// Server construction and the serving loop.
#include "server/server.hpp"

#include "host_port.hpp"

#include <fmt/format.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <mutex>
#include <thread>

#include "logging.hpp"
#include "net/http_server.hpp"
#include "pipeline.hpp"
#include "seconds.hpp"
#include "server/local_discovery.hpp"
#include "server/routes.hpp"

namespace talvorin {

namespace asio = boost::asio;
using asio::ip::tcp;

// Builds the proxy server from a Config, serves on the Runtime's io contexts, swaps in a reloaded
// configuration and drains at shutdown. create turns server.bind into an endpoint through
// parse_socket_address and fills a shared Control, whose atomic AppState pointer is what each
// request is routed against. run binds the port and publishes the listener in Control, where
// reload and drain look for it and find null when nothing is being served. reload builds a new
// AppState beside the old one and stores it with one pointer swap, carrying over the client,
// statistics and metrics.
std::expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
    constexpr std::string_view kInvalid = "invalid socket address syntax";
    auto split = split_host_port(text);
    if (!split || split->port.empty()) {
        return std::unexpected(std::string(kInvalid));
    }
    std::string_view host = split->host;
    std::string_view port = split->port;
    std::uint16_t port_number = 0;
    // from_chars takes digits only, with no sign or leading space. "65536" overflows the 16-bit
    // result and sets ec, while "80x" parses 80 but stops before the end, so both conditions are
    // needed to refuse a bad port.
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
        // A host name such as "localhost" is refused at its first letter, so no lookup is ever
        // attempted.
        for (char c : host) {
            if (c == '.')
                ++dots;
            else if (c < '0' || c > '9')
                return std::unexpected(std::string(kInvalid));
        }
        // "127.1" has one dot and stops here. "1..2.3" has three and gets through, which leaves
        // the value of each part to make_address_v4 and its error code.
        if (dots != 3) return std::unexpected(std::string(kInvalid));
        address = asio::ip::make_address_v4(std::string(host), aec);
    }
    if (aec) return std::unexpected(std::string(kInvalid));
    return tcp::endpoint(address, port_number);
}

namespace {

std::chrono::milliseconds seconds(std::uint64_t s) {
    return milliseconds_of(s);
}

}  // namespace

// What the serving threads and the signal thread share.
struct Server::Control {
    // Replaced whole by reload. A request takes its own shared_ptr, so the state it started with
    // stays alive until the request lets go of it, even after another has been stored.
    std::atomic<std::shared_ptr<const AppState>> current;
    // Does not own the listener, which is held by a local variable in run. Null before run has
    // started it and again once serving has ended.
    std::atomic<net::HttpServer*> listener{nullptr};
    // The runtime's contexts, set in create. run hands them to the listener, and reload starts
    // discovery on the first one.
    std::vector<asio::io_context*> workers;
    ConfigSource source;
    std::mutex reloading;  // one reload at a time
    // One budget for every connection, whichever service accepted it.
    std::shared_ptr<net::BodyBudget> budget;
    std::unique_ptr<const Pipeline> pipeline;  // built once; requests never consult it

    // The connection-level service over the current state; its limits apply to the
    // connections accepted after it is installed.
    net::Service service(const ServerConfig& limits, const std::shared_ptr<Control>& self) {
        // The handler captures `self` by value, so Control lives as long as any installed service.
        // It loads the state for each request, so a reload reaches connections that are already
        // open, whereas the limits below are copied once into this service.
        return net::Service{
            .handler =
                [self](net::Request req) {
                    // The acquire load pairs with the store in reload: a worker that sees the new
                    // pointer also sees the fully built AppState behind it.
                    return route(self->current.load(std::memory_order_acquire), std::move(req));
                },
            .max_body = static_cast<std::size_t>(limits.max_body_bytes),
            .max_header_bytes = static_cast<std::size_t>(limits.max_header_bytes),
            .header_timeout = seconds(limits.header_timeout_secs),
            .body_timeout = seconds(limits.body_timeout_secs),
            .idle_timeout = seconds(limits.idle_timeout_secs),
            .send_timeout = seconds(limits.send_timeout_secs),
            .body_min_rate = limits.body_min_rate_bytes,
            .budget = budget,
        };
    }
};

// Opens no port; that is left to run. The bind address and the HTTP client can fail and are dealt
// with first, so a failure returns a validation error before any shared state exists.
std::expected<Server, Error> Server::create(Config config, Runtime& runtime, ConfigSource source) {
    auto addr = parse_socket_address(config.server.bind);
    if (!addr) {
        return std::unexpected(
            Error(ConfigError::validation("Invalid bind address: " + addr.error())));
    }
    net::ClientOptions options;
    options.timeout_secs = config.server.upstream_timeout_secs;
    auto client = net::HttpClient::create(runtime.contexts(), options);
    if (!client) return std::unexpected(Error(ConfigError::validation(client.error())));
    bool loopback = addr->address().is_loopback();
    // An IPv6 address gets brackets, "::1" becoming "[::1]", so that a port can follow it without
    // its colons being ambiguous.
    std::string bind_host = addr->address().is_v6()
                                ? fmt::format("[{}]", addr->address().to_string())
                                : addr->address().to_string();
    auto stats = std::make_shared<StatsRegistry>(
        config.configured_models(), static_cast<std::size_t>(config.server.max_client_model_names));
    auto local = std::make_shared<LocalEndpoint>(config.llm);
    auto control = std::make_shared<Control>();
    control->workers = runtime.contexts();
    control->source = std::move(source);
    // Sized once from the starting configuration. reload only warns when these limits change,
    // because connections already share this object.
    control->budget = std::make_shared<net::BodyBudget>(
        static_cast<std::size_t>(config.server.max_buffered_bytes),
        static_cast<std::size_t>(buffered_bytes_per_client(config.server)));
    control->pipeline = std::make_unique<const Pipeline>(config, *client);
    // `config` and `*client` are moved from here, so the statistics, local endpoint, budget and
    // pipeline that read them have to be built above.
    control->current.store(std::make_shared<const AppState>(
        AppState{std::move(config), std::move(*client), std::move(stats), std::move(local),
                 std::make_shared<Metrics>(), loopback, std::move(bind_host)}));
    return Server(std::move(control), *addr, runtime);
}

// Blocks in runtime_->run() until serving stops. A failed bind returns before the listener is
// published, so reload and drain never see a listener that did not start.
std::expected<void, Error> Server::run() {
    auto& context = runtime_->context();
    auto state = control_->current.load();
    std::string where = addr.address().is_v6()
                            ? fmt::format("[{}]:{}", addr.address().to_string(), addr.port())
                            : fmt::format("{}:{}", addr.address().to_string(), addr.port());
    logging::info(logging::kServer, "Starting TALVORIN proxy server on {}", where);
    auto server = net::HttpServer::bind(
        context, addr, control_->service(state->config.server, control_), control_->workers);
    if (!server) return std::unexpected(Error(server.error()));
    (*server)->start();
    // Published only after start(). The release store pairs with the acquire loads in reload and
    // drain, which may run on other threads.
    control_->listener.store(server->get(), std::memory_order_release);
    start_discovery(state, context.get_executor());
    try {
        runtime_->run();
    } catch (const std::exception& e) {
        // `server` is destroyed when this function returns, so the pointer is cleared on both ways
        // out, the exception and the normal end.
        control_->listener.store(nullptr);
        return std::unexpected(Error(IoError::other(fmt::format("Server error: {}", e.what()))));
    }
    control_->listener.store(nullptr);
    return {};
}

// The steps that can fail, loading the file and preparing the log, come before the first change to
// anything shared. Either failure logs an error and returns with the running configuration
// untouched.
void Server::reload() {
    using logging::kConfig;
    auto& c = *control_;
    std::lock_guard lock(c.reloading);
    // Held for the whole call: `was` below refers into this state, and the new state takes its
    // shared parts from it.
    auto old = c.current.load();
    auto loaded = Config::load_from_file(c.source.path);
    if (!loaded) {
        logging::error(kConfig, "Configuration reload from {} failed, keeping the running one: {}",
                       talvorin::quoted(c.source.path.string()), loaded.error().display());
        return;
    }
    for (const auto& w : loaded->warnings) logging::warn(kConfig, "{}", w);
    if (loaded->server.bind != old->config.server.bind) {
        logging::warn(kConfig, "server.bind changed to {}: it takes effect on restart; still {}",
                      logging::clip(loaded->server.bind), old->config.server.bind);
        loaded->server.bind = old->config.server.bind;
    }
    // Settings the running process was built with.
    const auto& was = old->config.server;
    // The per-client figure is compared through buffered_bytes_per_client, the function create
    // sized the budget with, so the warning follows the effective limit and not the raw setting.
    for (auto [name, changed] :
         {std::pair{"server.workers", loaded->server.workers != was.workers},
          std::pair{"server.max_buffered_bytes",
                    loaded->server.max_buffered_bytes != was.max_buffered_bytes},
          std::pair{"server.max_buffered_bytes_per_client",
                    buffered_bytes_per_client(loaded->server) != buffered_bytes_per_client(was)},
          std::pair{"server.max_client_model_names",
                    loaded->server.max_client_model_names != was.max_client_model_names}}) {
        if (changed) logging::warn(kConfig, "{} changed: it takes effect on restart", name);
    }
    // The log file is opened before anything is swapped: a reload applies whole or not at all.
    logging::Options log{c.source.log_level.value_or(loaded->logging.level), loaded->logging.file,
                         c.source.colour};
    auto prepared_log = logging::prepare(log);
    if (!prepared_log) {
        logging::error(kConfig, "Configuration reload failed, keeping the running one: {}",
                       prepared_log.error());
        return;
    }
    // The first shared change of the reload. The old and the new state hold the same
    // LocalEndpoint, so it is updated in place, and before `*loaded` is moved from.
    old->local->configure(loaded->llm);
    // A copy, because the next statement moves the configuration away and the listener's new
    // service still needs these limits.
    auto limits = loaded->server;
    // Only the configuration is new. The other members are shared with the old state, so counts
    // and metrics continue across a reload.
    auto state = std::make_shared<const AppState>(
        AppState{std::move(*loaded), old->client, old->stats, old->local, old->metrics,
                 old->bind_loopback, old->bind_host, old->ui, old->affinity});
    // Requests routed from here on load the new state; those already running keep the pointer they
    // took.
    c.current.store(state);
    start_discovery(state, c.workers.front()->get_executor());
    // Null when nothing is being served, in which case swapping the state is enough.
    if (auto* listener = c.listener.load(std::memory_order_acquire)) {
        listener->set_service(c.service(limits, control_));
    }
    // Told under the old log settings, then the new ones take over.
    logging::info(kConfig, "Configuration reloaded from {}",
                  talvorin::quoted(c.source.path.string()));
    logging::install(std::move(*prepared_log));
}

// Order matters: draining is flagged first, then the listener tells its connections, and only then
// does the wait begin, bounded by the grace period.
void Server::drain() {
    net::start_draining();
    auto grace = std::chrono::seconds(
        capped_seconds(control_->current.load()->config.server.shutdown_grace_secs));
    if (auto* listener = control_->listener.load(std::memory_order_acquire)) listener->drain();
    // Connections are told first (a goodbye, a close); the wait covers the bytes of both the
    // requests in flight and those goodbyes.
    auto pending = net::requests_in_flight();
    if (pending > 0) {
        logging::info(
            logging::kServer,
            "Shutting down: no new connections; waiting up to {}s for {} requests in flight",
            grace.count(), pending);
    }
    // Steady clock, so a change of the system time neither shortens nor stretches the wait. A
    // grace of 0 puts the deadline at the present moment and the loop ends without sleeping.
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms until both counts are zero. Requests alone would not do, since a
    // connection may still be sending its goodbye after its last request has finished.
    while ((net::requests_in_flight() > 0 || net::open_client_connections() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Counted afresh, as `pending` dates from before the wait. Connections left open without a
    // request are not reported.
    if (auto left = net::requests_in_flight(); left > 0) {
        logging::warn(logging::kServer, "Shutting down with {} requests still in flight", left);
    }
}

}  // namespace talvorin
