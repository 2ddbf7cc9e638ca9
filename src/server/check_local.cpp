// The question `--check` asks, on a context of its own that runs until the answer is in.
#include "server/check_local.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "host_port.hpp"
#include "net/coro.hpp"
#include "server/local_ask.hpp"
#include "server/local_discovery.hpp"
#include "server/local_health.hpp"

namespace talvorin {

namespace {

// Turns the answer into printable lines, each ending in a newline. An unreached server gets one
// line and nothing else; otherwise a line appears only for what was found or asked, so the text
// can be empty.
std::string described(const Config& config, const LocalDescription& found) {
    const std::string origin = redact_userinfo(local_origin_url(config.llm, ""));
    if (!found.reached) return fmt::format("local server: no answer from {}\n", origin);
    std::string out;
    const auto& llm = config.llm;
    // With both values configured as numbers, the server's own figures would change nothing and
    // are left out.
    if (llm.max_context_auto || llm.max_in_flight_auto) {
        const auto& shape = found.shape;
        out += shape.known()
                   ? fmt::format("local server: context={} slots={} (told by {})\n",
                                 shape.context ? std::to_string(*shape.context) : "?",
                                 shape.slots ? std::to_string(*shape.slots) : "?", shape.source)
                   : "local server: did not say its context or slots (the configured values "
                     "hold)\n";
    }
    if (found.tokenizer) {
        out += fmt::format("local server: /tokenize {}\n",
                           *found.tokenizer ? "counts tokens (requests near the budget are "
                                              "counted exactly)"
                                            : "does not count tokens (the estimate holds)");
    }
    return out;
}

// Holds references only, so the client, the configuration and `found` must outlive it. Filling
// `found` is also the signal that ends the caller's loop.
boost::asio::awaitable<void> ask(net::HttpClient& client, const Config& config,
                                 std::optional<LocalDescription>& found) {
    found = co_await describe_local(client, config, local_ask_limits(config, 0));
}

}  // namespace

std::optional<std::string> check_local_server(const Config& config) {
    const auto& llm = config.llm;
    // One setting that depends on the server is enough to ask; with none, no context or client is
    // created.
    if (!llm.max_context_auto && !llm.max_in_flight_auto &&
        llm.tokenizer != TokenizerMode::Server) {
        return std::nullopt;
    }
    boost::asio::io_context context(1);
    auto client = net::HttpClient::create(context, net::ClientOptions{});
    if (!client) return fmt::format("local server: not asked ({})\n", client.error());
    std::optional<LocalDescription> found;
    // The question makes progress only while this thread runs the context, in the loop below.
    net::spawn(context.get_executor(), ask(**client, config, found), "--check's question");
    // The client's pool keeps the context busy after the answer: run only until it is in.
    while (!found && context.run_one() > 0) {
    }
    // Empty here means the context ran out of work before the question finished. A server that was
    // asked but did not answer is a different case: `found` is set and its `reached` is false.
    if (!found) return "local server: not asked\n";
    return described(config, *found);
}

}  // namespace talvorin
