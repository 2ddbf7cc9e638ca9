// The pooled outgoing HTTP client: libcurl's multi interface driven by the runtime, one
// multi handle (and connection pool) per worker context, so a request's transfer runs on the
// thread that serves the request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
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

class Transfer;

// A reply whose head has arrived; its body is read whole or chunk by chunk. Dropping it
// abandons the transfer.
class ClientResponse {
public:
    explicit ClientResponse(std::shared_ptr<Transfer> transfer, int status, Headers headers);
    ~ClientResponse();
    ClientResponse(ClientResponse&&) = default;

    int status() const { return status_; }
    const Headers& headers() const { return headers_; }

    // The next body chunk, the end, or the failure that ended the body.
    boost::asio::awaitable<std::variant<std::string, StreamEnd, HttpError>> next();
    // The whole body; a body longer than `limit` is abandoned as a failure.
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(
        std::size_t limit = static_cast<std::size_t>(-1));

private:
    std::shared_ptr<Transfer> transfer_;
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
    // a strand of one of the client's contexts.
    // `limits` replaces the client's options for this request.
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> post_json(
        std::string url, Headers headers, std::string body,
        std::optional<RequestLimits> limits = std::nullopt);
    // A GET with the extra headers, waiting for the reply head.
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> get(std::string url,
                                                                         Headers headers,
                                                                         RequestLimits limits);

    struct Impl;

private:
    explicit HttpClient(std::vector<std::shared_ptr<Impl>> shards) : shards_(std::move(shards)) {}
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> start(
        std::string url, Headers headers, std::string body, bool get,
        std::optional<RequestLimits> limits);
    std::vector<std::shared_ptr<Impl>> shards_;
};

}  // namespace talvorin::net
