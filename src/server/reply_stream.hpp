// A reply too large to hold, relayed chunk by chunk as it arrives and cut at the configured
// limit; the relays and the pass-through share it, each with its own record of the reply.
#pragma once

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "net/http_client.hpp"

namespace talvorin {

// The length the upstream announced, when it is a plain number.
inline std::optional<std::size_t> announced_length(const net::Headers& headers) {
    const std::string* v = net::find_header(headers, "content-length");
    if (!v || v->empty()) return std::nullopt;
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || ptr != v->data() + v->size()) return std::nullopt;
    return n;
}

// `Record` sees each chunk that goes out (`seen`) and is told how the body ended:
// `finish(reply, bytes)`, or `failed(why, bytes relayed)`. `first`: bytes already read, which go
// out before the rest.
template <class Record>
class CappedReplyStream final : public net::BodyStream {
public:
    CappedReplyStream(net::ClientResponse reply, std::string first, Record record,
                      std::size_t limit)
        : reply_(std::move(reply)),
          first_(std::move(first)),
          record_(std::move(record)),
          bytes_(first_.size()),
          limit_(limit) {}

    boost::asio::awaitable<net::StreamItem> next() override {
        if (!first_.empty()) co_return std::exchange(first_, std::string());
        auto item = co_await reply_.next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            bytes_ += chunk->size();
            if (bytes_ > limit_) {
                record_.failed(fmt::format("longer than server.max_reply_bytes ({})", limit_),
                               bytes_ - chunk->size());
                co_return net::StreamFailure{"reply too large"};
            }
            record_.seen(*chunk);
            co_return std::move(*chunk);
        }
        if (std::holds_alternative<net::StreamEnd>(item)) {
            record_.finish(reply_, bytes_);
            co_return net::StreamEnd{};
        }
        const auto& e = std::get<HttpError>(item);
        record_.failed(error_chain(e), bytes_);
        co_return net::StreamFailure{e.message};
    }

private:
    net::ClientResponse reply_;
    std::string first_;
    Record record_;
    std::uint64_t bytes_;
    std::size_t limit_;
};

}  // namespace talvorin
