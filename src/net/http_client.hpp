// The pooled outgoing HTTP client. Plain-HTTP targets (the local model, a model server on the
// network) go over our own HTTP/1.1 connections, kept alive in a pool per worker context;
// https:// and proxied targets go through libcurl's multi interface, one multi handle per
// worker context. Either way a request's exchange runs on the thread that serves it, and the
// relays see one interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "net/http.hpp"
#include "net/request_limits.hpp"

namespace talvorin::net {

struct ClientOptions {
    std::uint64_t timeout_secs = 120;  // whole exchange, streamed bodies included
    std::uint64_t connect_timeout_secs = 10;
    std::uint64_t idle_secs = 30;  // pooled connections idle longer are closed
    std::uint64_t keepalive_secs = 15;
};

// The body side of a reply, whichever connection carries it. Dropping it abandons the
// exchange.
class ReplyBody {
public:
    virtual ~ReplyBody() = default;
    // The next body chunk, the end, or the failure that ended the body.
    virtual boost::asio::awaitable<std::variant<std::string, StreamEnd, HttpError>> next() = 0;
};

// A reply whose head has arrived; its body is read whole or chunk by chunk. Dropping it
// abandons the exchange.
class ClientResponse {
public:
    ClientResponse(std::unique_ptr<ReplyBody> body, int status, Headers headers)
        : body_(std::move(body)), status_(status), headers_(std::move(headers)) {}

    int status() const { return status_; }
    const Headers& headers() const { return headers_; }
    // The head's fields, given up: a reply relayed as it streams has no more use for them.
    Headers take_headers() { return std::exchange(headers_, {}); }

    // The next body chunk, the end, or the failure that ended the body.
    boost::asio::awaitable<std::variant<std::string, StreamEnd, HttpError>> next() {
        return body_->next();
    }
    // The whole body; a body longer than `limit` is abandoned as a failure.
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(
        std::size_t limit = static_cast<std::size_t>(-1));

private:
    std::unique_ptr<ReplyBody> body_;
    int status_;
    Headers headers_;
};

class HttpClient {
public:
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(
        boost::asio::io_context& context, ClientOptions options);
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(
        const std::vector<boost::asio::io_context*>& contexts, ClientOptions options);
    ~HttpClient();

    // POSTs `body` as JSON with the extra headers and waits for the reply head. Call it from
    // one of the client's contexts (each run by one thread); another executor is served by
    // libcurl on the first context.
    // `limits` replaces the client's options for this request.
    // The URL and headers are read, not kept: they need only outlive the awaited call.
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> post_json(
        std::string_view url, const Headers& headers, std::string body,
        std::optional<RequestLimits> limits = std::nullopt);
    // Any other request: `method` (GET, POST, PUT, PATCH, DELETE) with `body` as it is (its
    // type among the headers), waiting for the reply head. `method` outlives the call.
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> send(std::string_view method,
                                                                          std::string_view url,
                                                                          const Headers& headers,
                                                                          std::string body,
                                                                          RequestLimits limits);
    // A GET with the extra headers, waiting for the reply head.
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> get(std::string_view url,
                                                                         const Headers& headers,
                                                                         RequestLimits limits);

    struct Impl;

private:
    HttpClient(std::vector<std::shared_ptr<Impl>> shards, ClientOptions options, bool proxied)
        : shards_(std::move(shards)), options_(options), proxied_(proxied) {}
    // Hands over the exchange's own awaitable: a plain-HTTP request on a worker goes straight
    // to its connection pool, with no frame of this function's held while it waits.
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> start(
        std::string_view url, const Headers& headers, std::string body, std::string_view method,
        std::optional<RequestLimits> limits);
    // A request libcurl carries (TLS, a proxy, another scheme, or a thread of no shard).
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> start_curl(
        std::string_view url, const Headers& headers, std::string body, std::string_view method,
        RequestLimits limits);
    std::vector<std::shared_ptr<Impl>> shards_;
    ClientOptions options_;
    bool proxied_;  // a proxy is configured for plain HTTP: libcurl carries those requests too
};

}  // namespace talvorin::net
