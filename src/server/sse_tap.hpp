// The streamed reply body of the streaming relay: relays the upstream's chunks unchanged
// while counting usage, and logs the stream's end or its failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/http.hpp"
#include "net/http_client.hpp"
#include "server/app_state.hpp"
#include "server/sse_scan.hpp"

namespace talvorin {

class SseTapStream : public net::BodyStream {
public:
    SseTapStream(net::ClientResponse inner, std::shared_ptr<SharedStats> stats,
                 std::string model_label, bool is_local);
    boost::asio::awaitable<net::StreamItem> next() override;

private:
    void record(TokenCounts usage);

    net::ClientResponse inner_;
    std::shared_ptr<SharedStats> stats_;
    std::string model_label_;
    bool is_local_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t bytes_relayed_ = 0;
    SseLineScanner scanner_;
    TokenCounts counted_{0, 0};  // the stream's last counted report
};

}  // namespace talvorin
