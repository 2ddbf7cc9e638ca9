// The streamed reply body of the streaming relay: relays the upstream's chunks unchanged
// while counting usage, and logs the stream's end or its failure. When the proxy asked for
// usage on the client's behalf, the usage chunk that answers is counted and not relayed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "net/http_client.hpp"
#include "server/app_state.hpp"
#include "server/local_endpoint.hpp"
#include "server/sse_scan.hpp"
#include "server/ui_trace.hpp"

namespace talvorin {

class SseTapStream : public net::BodyStream {
public:
    SseTapStream(net::ClientResponse inner, std::shared_ptr<StatsRegistry> stats,
                 std::string model_label, bool is_local, bool hide_usage = false,
                 LocalEndpoint::Slot slot = {},
                 const ProtocolSpec& protocol = protocol_info(Protocol::Chat));
    ~SseTapStream() override;
    boost::asio::awaitable<net::StreamItem> next() override;
    bool complete() const override { return delivered_; }
    // Where the stream's usage also goes, for the live page.
    void trace(std::shared_ptr<RequestTrace> trace) { trace_ = std::move(trace); }
    // The request's id for the end lines.
    void request_id(std::string id) { request_id_ = std::move(id); }

private:
    void record(TokenCounts usage);
    using UpstreamItem = std::variant<std::string, net::StreamEnd, HttpError>;
    net::StreamItem end(UpstreamItem item);
    net::StreamItem finish(UpstreamItem item, float elapsed);

    net::ClientResponse inner_;
    std::shared_ptr<StatsRegistry> stats_;
    std::string model_label_;
    bool is_local_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t bytes_relayed_ = 0;
    bool hide_usage_;
    SseLineScanner scanner_;
    std::optional<SseUsageFilter> filter_;
    std::optional<net::StreamItem> ending_;  // held while the filter's last line goes out
    TokenCounts counted_{0, 0};              // the stream's last counted report
    LocalEndpoint::Slot slot_;  // the local server's request stays in flight until the end
    std::shared_ptr<RequestTrace> trace_;
    std::string request_id_;
    // The chunk that held the final event was handed out; once the next pull comes it has
    // been written, and the stream is delivered.
    bool final_out_ = false;
    bool delivered_ = false;
    bool logged_ = false;  // the end line (or the failure line) was written
};

}  // namespace talvorin
