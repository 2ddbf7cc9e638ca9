// The SSE tap. Upstreams that repeat cumulative usage in several chunks would be counted
// several times if every report were added; a later report replaces the earlier one, so the
// counters move by the difference and a stream contributes exactly its last report.
#include "server/sse_tap.hpp"

#include "logging.hpp"

namespace talvorin {

SseTapStream::SseTapStream(net::ClientResponse inner, std::shared_ptr<StatsRegistry> stats,
                           std::string model_label, bool is_local, bool hide_usage,
                           LocalEndpoint::Slot slot, const ProtocolSpec& protocol)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_label_(std::move(model_label)),
      is_local_(is_local),
      started_(std::chrono::steady_clock::now()),
      hide_usage_(hide_usage),
      scanner_(protocol),
      slot_(std::move(slot)) {
    if (hide_usage_) filter_.emplace();
}

// A client that left after the final event had its whole answer: the end line is written
// as if the upstream had ended first.
SseTapStream::~SseTapStream() {
    if (!delivered_ || logged_) return;
    float elapsed =
        std::chrono::duration<float>(std::chrono::steady_clock::now() - started_).count();
    logging::info(logging::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={}){}",
                  model_label_, elapsed, bytes_relayed_, logging::RequestId{request_id_});
}

void SseTapStream::record(TokenCounts usage) {
    auto dp = static_cast<std::int64_t>(usage.first - counted_.first);
    auto dc = static_cast<std::int64_t>(usage.second - counted_.second);
    counted_ = usage;
    stats_->add_stream_usage(model_label_, is_local_, dp, dc);
    if (trace_) trace_->usage(usage.first, usage.second);
}

// One coroutine for both ways of relaying: each pull of a stream allocates one frame here.
boost::asio::awaitable<net::StreamItem> SseTapStream::next() {
    delivered_ = delivered_ || final_out_;
    if (ending_) co_return std::exchange(ending_, std::nullopt).value();
    for (;;) {
        auto item = co_await inner_.next();
        auto* chunk = std::get_if<std::string>(&item);
        if (chunk && !filter_) {
            bytes_relayed_ += chunk->size();
            scanner_.feed(*chunk, [this](TokenCounts usage) { record(usage); });
            final_out_ = scanner_.ended();
            co_return std::move(*chunk);
        }
        if (chunk) {
            filter_->feed(*chunk, [this](TokenCounts usage) { record(usage); });
            if (chunk->empty()) continue;  // a partial line, or the held-back usage chunk
            bytes_relayed_ += chunk->size();
            final_out_ = filter_->ended();
            co_return std::move(*chunk);
        }
        co_return end(std::move(item));
    }
}

// The body's end: what the filter held of an unterminated last line goes out first.
net::StreamItem SseTapStream::end(UpstreamItem item) {
    float elapsed =
        std::chrono::duration<float>(std::chrono::steady_clock::now() - started_).count();
    std::string rest = filter_ ? filter_->take_rest() : std::string();
    bytes_relayed_ += rest.size();
    net::StreamItem ending = finish(std::move(item), elapsed);
    if (rest.empty()) return ending;
    ending_ = std::move(ending);
    return rest;
}

net::StreamItem SseTapStream::finish(UpstreamItem item, float elapsed) {
    logged_ = true;
    if (std::holds_alternative<net::StreamEnd>(item)) {
        logging::info(logging::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={}){}",
                      logging::clip(model_label_), elapsed, bytes_relayed_,
                      logging::RequestId{request_id_});
        return net::StreamEnd{};
    }
    const auto& e = std::get<HttpError>(item);
    logging::error(logging::kServer,
                   "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
                   "timeout={}): {}{}",
                   logging::clip(model_label_), elapsed, bytes_relayed_, e.connect, e.timeout,
                   error_chain(e), logging::RequestId{request_id_});
    stats_->count_mid_stream_error(is_local_);
    return net::StreamFailure{e.message};
}

}  // namespace talvorin
