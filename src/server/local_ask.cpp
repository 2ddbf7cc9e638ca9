// The local server's short questions.
#include "server/local_ask.hpp"

#include "server/forwarding.hpp"
#include "server/local_health.hpp"

namespace talvorin {

namespace {

// 1 << 20 is 1,048,576 bytes, the most that read_all is asked to take of an answer's body.
constexpr std::size_t kMaxAnswer = 1 << 20;

}  // namespace

net::RequestLimits local_ask_limits(const Config& config, std::uint64_t total_secs) {
    net::RequestLimits limits;
    limits.connect_secs = config.llm.timeouts.connect_timeout_secs.value_or(
        config.server.upstream_connect_timeout_secs);
    // Zero borrows the connect limit, so with a connect limit of 5 the whole exchange gets 5
    // seconds; discovery passes 0 and then adds 10 to the result, making 15.
    limits.total_secs = total_secs > 0 ? total_secs : limits.connect_secs;
    return limits;
}

boost::asio::awaitable<LocalAnswer> ask_local(net::HttpClient& client, const Config& config,
                                              std::string_view path,
                                              std::optional<std::string> post,
                                              net::RequestLimits limits) {
    const std::string url = local_origin_url(config.llm, path);
    const net::Headers headers = local_headers(config.llm);
    // Two statements, not a `?:` over two co_awaits (g++ 12 destroys its result twice).
    std::expected<net::ClientResponse, HttpError> reply = std::unexpected(HttpError{});
    if (post) {
        reply = co_await client.post_json(url, headers, std::move(*post), limits);
    } else {
        reply = co_await client.get(url, headers, limits);
    }
    LocalAnswer answer;
    if (!reply) co_return answer;
    answer.status = reply->status();
    // An answer outside 2xx keeps its status with an empty body, so a caller can tell a 404 from a
    // server that gave no answer.
    if (!answer.ok()) co_return answer;
    auto body = co_await reply->read_all(kMaxAnswer);
    if (!body) {
        // A 2xx whose body could not be read must not pass for an answer: without the status, ok()
        // is false.
        answer.status.reset();
        co_return answer;
    }
    answer.body = std::move(*body);
    co_return answer;
}

}  // namespace talvorin
