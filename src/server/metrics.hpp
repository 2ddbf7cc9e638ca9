// The /metrics figures in the Prometheus text format: request counts, durations, time to first
// byte and the proxy's own added time, recorded with relaxed atomics on the request path and
// rendered with the statistics registry's figures and the process's own at scrape time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "net/http.hpp"
#include "net/watchdog.hpp"
#include "protocols/protocol.hpp"
#include "server/local_endpoint.hpp"
#include "server/stats.hpp"

namespace talvorin {

class RequestTrace;

// Who a request was relayed to, as the metrics label it (None: refused or answered by the
// proxy itself).
enum class MetricRoute : std::uint8_t { None, Local, Remote, Bypass };
inline constexpr std::size_t kMetricRoutes = 4;
inline constexpr std::size_t kStatusClasses = 5;  // 1xx … 5xx

// A histogram of seconds over fixed bounds; bucket counts are kept apart and summed into
// Prometheus's cumulative form when rendered.
class Histogram {
public:
    static constexpr std::size_t kMaxBounds = 16;
    explicit Histogram(std::initializer_list<double> bounds);
    Histogram(const Histogram& other);
    void observe(double seconds);
    // Appends the _bucket, _sum and _count lines of `name` with `labels` ("a=\"x\"" or empty).
    void render(std::string& out, std::string_view name, std::string_view labels) const;

private:
    std::array<double, kMaxBounds> bounds_{};
    std::size_t size_ = 0;
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets_{};
    std::atomic<std::uint64_t> sum_ns_{0};
};

class Metrics {
public:
    Metrics();

    void in_flight(MetricRoute route, int delta);
    void finished(Endpoint endpoint, MetricRoute route, int status, double seconds);
    void first_byte(MetricRoute route, double seconds);
    void overhead(double seconds);

    // Everything a scrape shows besides these recordings.
    struct Scrape {
        const Stats& stats;
        const Config& config;
        LocalEndpoint::Snapshot local;
        net::TimeoutCounts timeouts;
        std::uint64_t cancelled = 0;
    };
    std::string render(const Scrape& scrape) const;

private:
    void render_requests(std::string& out) const;
    void render_timings(std::string& out) const;

    std::array<std::atomic<std::uint64_t>, kEndpointCount * kMetricRoutes * kStatusClasses>
        requests_{};
    std::array<std::atomic<std::int64_t>, kMetricRoutes> in_flight_{};
    std::vector<Histogram> duration_;  // by endpoint and route
    std::vector<Histogram> ttfb_;      // by route
    Histogram overhead_;
};

// One request's passage through the proxy, as the metrics see it: created when it arrives,
// told its route by the relay (which also adds the time it waits on upstream heads), closed
// when its head is ready — or, for a streamed body, when the stream ends.
class RequestMeter {
public:
    RequestMeter(std::shared_ptr<Metrics> metrics, Endpoint endpoint);
    ~RequestMeter();
    RequestMeter(const RequestMeter&) = delete;
    RequestMeter& operator=(const RequestMeter&) = delete;

    void route(MetricRoute route);
    void waited(std::chrono::steady_clock::duration d) { upstream_wait_ += d; }
    // The head is ready: records the proxy's added time and the request (for a streamed body,
    // wraps the stream so that it is recorded at the stream's end).
    void finish(net::Response& response);
    MetricRoute current_route() const { return route_; }
    // The proxy's own time so far: since arrival, less the upstream waits.
    double own_seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_ -
                                             upstream_wait_)
            .count();
    }

    // The request as the live page records it; none while the page is off.
    std::shared_ptr<RequestTrace> trace;

private:
    std::shared_ptr<Metrics> metrics_;
    Endpoint endpoint_;
    MetricRoute route_ = MetricRoute::None;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::duration upstream_wait_{};
    bool finished_ = false;
};

}  // namespace talvorin
