/*
 * Counts requests as they pass through the proxy and writes the totals out as Prometheus text. A
 * `RequestMeter` follows one request: `route` moves it between the in-flight gauges, and `finish`
 * records it or hands that duty to a `MeteredStream`, which records when the streamed body is
 * destroyed. Both write into a shared `Metrics`, whose counters are relaxed atomics, so recording
 * takes no lock and a scrape may see one counter updated slightly before another.
 * `Metrics::render` combines these counters with the figures in `Scrape` and those of the process,
 * each family's header preceding its samples.
 */
#include "server/metrics.hpp"

#include "prometheus_label.hpp"
#include "server/process_figures.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <tuple>

namespace talvorin {

namespace {

// Indexed by the value of `MetricRoute`, so the order must follow the enum.
constexpr std::array<std::string_view, kMetricRoutes> kRouteNames{"none", "local", "remote",
                                                                  "bypass"};
// Indexed in step with `scrape.timeouts.by_kind`; reordering the names would put counts under the
// wrong label.
constexpr std::array<std::string_view, net::kTimeoutKinds> kTimeoutNames{
    "header", "body", "idle", "handshake", "linger", "send"};

std::size_t index_of(MetricRoute r) {
    return static_cast<std::size_t>(r);
}
std::size_t index_of(Endpoint e) {
    return static_cast<std::size_t>(e);
}
std::string_view endpoint_name(std::size_t e) {
    return endpoint_infos()[e]->name;
}

// Prometheus's number form: integers as such, others in the shortest round-trip form.
void append_number(std::string& out, double v) {
    // The longest shortest-form double takes 24 characters, so 32 are enough. The shorter of fixed
    // and scientific notation is chosen: 5.0 becomes "5" and 1000000 becomes "1e+06", both of
    // which Prometheus reads.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
}

// Call this once per metric name, before its samples; the format allows one HELP and one TYPE line
// for a name.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// `labels` is written as it stands, so callers must already have quoted and escaped the values.
void sample(std::string& out, std::string_view name, std::string_view labels, double v) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    append_number(out, v);
    out += '\n';
}

}  // namespace

// Bounds must be given in ascending order, since `observe` stops at the first one that is large
// enough. Those past the sixteenth are dropped.
Histogram::Histogram(std::initializer_list<double> bounds) {
    for (double b : bounds) {
        if (size_ < kMaxBounds) bounds_[size_++] = b;
    }
}

// Copies the bounds and leaves all counts at zero. Atomics cannot be copied, and `Metrics` uses
// this to stamp many empty histograms from one pattern.
Histogram::Histogram(const Histogram& other) : bounds_(other.bounds_), size_(other.size_) {}

void Histogram::observe(double seconds) {
    std::size_t i = 0;
    while (i < size_ && seconds > bounds_[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    // Whole nanoseconds let the sum be an integer atomic. Negative times are raised to zero first,
    // because converting a negative double to an unsigned integer is undefined.
    auto ns = static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e9);
    sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

void Histogram::render(std::string& out, std::string_view name, std::string_view labels) const {
    std::array<std::uint64_t, kMaxBounds + 1> counts{};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= size_; ++i) {
        // Each bucket is read once into a local copy, so the cumulative lines never decrease and
        // "+Inf" equals `_count` even while other threads are observing.
        counts[i] = buckets_[i].load(std::memory_order_relaxed);
        total += counts[i];
    }
    // A series that has seen nothing writes no lines, which keeps unused endpoint and route pairs
    // out of the scrape.
    if (total == 0) return;
    std::string bucket = fmt::format("{}_bucket", name);
    std::string sep = labels.empty() ? "" : ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= size_; ++i) {
        // Counts of 2, 1, 0 and 3 are written as 2, 3, 3 and 6, and `_count` is then 6.
        cumulative += counts[i];
        std::string le;
        if (i < size_) {
            append_number(le, bounds_[i]);
        } else {
            le = "+Inf";
        }
        sample(out, bucket, fmt::format("{}{}le=\"{}\"", labels, sep, le),
               static_cast<double>(cumulative));
    }
    // The sum is loaded after the buckets, so under load it may include an observation that
    // `_count` does not.
    sample(out, fmt::format("{}_sum", name), labels,
           static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
    sample(out, fmt::format("{}_count", name), labels, static_cast<double>(cumulative));
}

Metrics::Metrics()
    : overhead_({0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25}) {
    // Serves only as the pattern for the copies below. The vector is filled here and never resized
    // afterwards, so request threads can index it without a lock; the slot for a pair is endpoint
    // * kMetricRoutes + route.
    const Histogram duration(
        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300});
    duration_.reserve(kEndpointCount * kMetricRoutes);
    for (std::size_t i = 0; i < kEndpointCount * kMetricRoutes; ++i)
        duration_.emplace_back(duration);
    const Histogram ttfb(
        {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
    ttfb_.reserve(kMetricRoutes);
    for (std::size_t i = 0; i < kMetricRoutes; ++i) ttfb_.emplace_back(ttfb);
}

void Metrics::in_flight(MetricRoute route, int delta) {
    in_flight_[index_of(route)].fetch_add(delta, std::memory_order_relaxed);
}

void Metrics::finished(Endpoint endpoint, MetricRoute route, int status, double seconds) {
    // A 404 gives 4 and so index 3. Statuses outside 100 to 599 are clamped into the first or last
    // class, which keeps the index within the array.
    std::size_t klass = static_cast<std::size_t>(std::clamp(status / 100, 1, 5) - 1);
    // Flattens three indexes into one: endpoint 1, route Remote (2) and class 3 give (1 * 4 + 2) *
    // 5 + 3 = 33. `render_requests` repeats this formula, so the two must change together.
    std::size_t at =
        (index_of(endpoint) * kMetricRoutes + index_of(route)) * kStatusClasses + klass;
    requests_[at].fetch_add(1, std::memory_order_relaxed);
    duration_[index_of(endpoint) * kMetricRoutes + index_of(route)].observe(seconds);
}

void Metrics::first_byte(MetricRoute route, double seconds) {
    ttfb_[index_of(route)].observe(seconds);
}

void Metrics::overhead(double seconds) {
    overhead_.observe(seconds);
}

void Metrics::render_requests(std::string& out) const {
    family(out, "talvorin_requests_total", "counter",
           "Requests by endpoint, the route that answered (after any fallback) and status class.");
    for (std::size_t e = 0; e < kEndpointCount; ++e) {
        for (std::size_t r = 0; r < kMetricRoutes; ++r) {
            for (std::size_t k = 0; k < kStatusClasses; ++k) {
                auto n = requests_[(e * kMetricRoutes + r) * kStatusClasses + k].load(
                    std::memory_order_relaxed);
                // Combinations never seen are left out; otherwise every endpoint would write
                // twenty lines.
                if (n == 0) continue;
                sample(out, "talvorin_requests_total",
                       fmt::format("endpoint=\"{}\",route=\"{}\",status_class=\"{}xx\"",
                                   endpoint_name(e), kRouteNames[r], k + 1),
                       static_cast<double>(n));
            }
        }
    }
}

void Metrics::render_timings(std::string& out) const {
    family(out, "talvorin_request_duration_seconds", "histogram",
           "Time from a request's arrival to the end of its reply, by endpoint and route.");
    for (std::size_t e = 0; e < kEndpointCount; ++e) {
        for (std::size_t r = 0; r < kMetricRoutes; ++r) {
            duration_[e * kMetricRoutes + r].render(
                out, "talvorin_request_duration_seconds",
                fmt::format("endpoint=\"{}\",route=\"{}\"", endpoint_name(e), kRouteNames[r]));
        }
    }
    family(out, "talvorin_time_to_first_byte_seconds", "histogram",
           "Time from a streamed request's arrival to its first relayed bytes, by route.");
    for (std::size_t r = 0; r < kMetricRoutes; ++r) {
        ttfb_[r].render(out, "talvorin_time_to_first_byte_seconds",
                        fmt::format("route=\"{}\"", kRouteNames[r]));
    }
    family(out, "talvorin_overhead_seconds", "histogram",
           "Time the proxy spends on a request outside waiting for upstream replies.");
    overhead_.render(out, "talvorin_overhead_seconds", "");
    family(out, "talvorin_in_flight", "gauge", "Requests being relayed, by route.");
    // Starts at 1 to skip `None`, which `RequestMeter` never counts as in flight. The other gauges
    // are shown even at zero.
    for (std::size_t r = 1; r < kMetricRoutes; ++r) {
        sample(out, "talvorin_in_flight", fmt::format("route=\"{}\"", kRouteNames[r]),
               static_cast<double>(in_flight_[r].load(std::memory_order_relaxed)));
    }
}

namespace {

void render_fallbacks(std::string& out, const Stats& stats) {
    family(out, "talvorin_fallbacks_total", "counter",
           "Local attempts that gave way to the remote upstream, by reason.");
    for (std::size_t i = 0; i < kFallbackReasonNames.size(); ++i) {
        // Reasons are written even at zero, so each series exists before its first fallback.
        sample(out, "talvorin_fallbacks_total",
               fmt::format("reason=\"{}\"", kFallbackReasonNames[i]),
               static_cast<double>(stats.fallbacks[i]));
    }
}

void render_decisions(std::string& out, const Stats& stats) {
    family(out, "talvorin_route_decisions_total", "counter",
           "Routing decisions by the rule (or override) that made them and the route taken.");
    // Sorts pointers to the entries instead of copying them, giving the same rule order at each
    // scrape. They point into `stats`, which must not change meanwhile.
    std::vector<const std::pair<const std::string, Decisions>*> rules;
    rules.reserve(stats.decisions.size());
    for (const auto& kv : stats.decisions) rules.push_back(&kv);
    std::sort(rules.begin(), rules.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* kv : rules) {
        // Index 0 holds the remote decisions and index 1 the local ones.
        for (std::size_t local = 0; local < 2; ++local) {
            if (kv->second[local] == 0) continue;
            sample(out, "talvorin_route_decisions_total",
                   fmt::format("rule=\"{}\",route=\"{}\"", label_value(kv->first),
                               local ? "local" : "remote"),
                   static_cast<double>(kv->second[local]));
        }
    }
}

void render_mid_stream(std::string& out, const Stats& stats) {
    family(out, "talvorin_mid_stream_failures_total", "counter",
           "Reply bodies that failed after their first bytes reached the client, by route.");
    sample(out, "talvorin_mid_stream_failures_total", "route=\"local\"",
           static_cast<double>(stats.stream_mid_errors_local));
    // The remote share is derived: 7 failures in all with 2 local ones leave 5.
    sample(out, "talvorin_mid_stream_failures_total", "route=\"remote\"",
           static_cast<double>(stats.stream_mid_errors - stats.stream_mid_errors_local));
}

// Tokens by route and model: names the configuration knows, the rest as "other".
void render_tokens(std::string& out, const Stats& stats, const std::vector<std::string>& known) {
    family(out, "talvorin_tokens_total", "counter", "Tokens by route, model and direction.");
    // Several models can end up under the same label, and Prometheus does not accept the same
    // series twice in a scrape, so amounts are added up here before anything is written.
    std::map<std::tuple<std::string_view, std::string, std::string_view>, std::uint64_t> tokens;
    for (const auto& [name, m] : stats.per_model) {
        // The binary search needs `known` sorted, which `render` sees to.
        bool configured = std::binary_search(known.begin(), known.end(), name);
        // Unknown names share one label, so the number of series stays bounded by the
        // configuration, whatever models are asked for.
        std::string label = configured ? label_value(name) : "other";
        auto add = [&](std::string_view route, std::string_view direction, std::uint64_t n) {
            if (n > 0) tokens[{route, label, direction}] += n;
        };
        add("local", "input", m.local_input_tokens);
        add("local", "output", m.local_output_tokens);
        // The per-model totals include the local tokens, so the remote part is the difference. The
        // `std::min` stops the unsigned subtraction from wrapping: 100 in total with 120 local
        // gives 0.
        add("remote", "input", m.input_tokens - std::min(m.input_tokens, m.local_input_tokens));
        add("remote", "output", m.output_tokens - std::min(m.output_tokens, m.local_output_tokens));
    }
    for (const auto& [key, n] : tokens) {
        const auto& [route, model, direction] = key;
        sample(out, "talvorin_tokens_total",
               fmt::format("route=\"{}\",model=\"{}\",direction=\"{}\"", route, model, direction),
               static_cast<double>(n));
    }
}

void render_rate_limits(std::string& out, const Stats& stats,
                        const std::vector<std::string>& known) {
    family(out, "talvorin_rate_limit_remaining", "gauge",
           "The latest x-ratelimit-remaining-* value an upstream reported, by model and limit.");
    // Walks the configured names only, and looks each up without adding an entry; a model with no
    // statistics yet is skipped.
    for (const auto& name : known) {
        auto it = stats.per_model.find(name);
        if (it == stats.per_model.end()) continue;
        for (const auto& [header, v] : it->second.rate_limits) {
            constexpr std::string_view kPrefix = "x-ratelimit-remaining-";
            if (!std::string_view(header).starts_with(kPrefix)) continue;
            double value = 0;
            auto [end, ec] =
                std::from_chars(v.value.data(), v.value.data() + v.value.size(), value);
            // The whole value must be a number: "500" is shown, while "12ms", an empty value or
            // one out of range is skipped.
            if (ec != std::errc() || end != v.value.data() + v.value.size()) continue;
            // The limit label is what follows the prefix, so `x-ratelimit-remaining-tokens` gives
            // "tokens".
            sample(out, "talvorin_rate_limit_remaining",
                   fmt::format("model=\"{}\",limit=\"{}\"", label_value(name),
                               label_value(std::string_view(header).substr(kPrefix.size()))),
                   value);
        }
    }
}

void render_clients(std::string& out, const Metrics::Scrape& scrape) {
    family(out, "talvorin_local_endpoint_up", "gauge",
           "Whether the local model server is taken to be serving (1) or cooling down (0).");
    sample(out, "talvorin_local_endpoint_up", "", scrape.local.up ? 1 : 0);
    family(out, "talvorin_local_unserved_total", "counter",
           "Times the local server answered 404, 405 or 501 for a protocol, which then went "
           "remote without asking it for llm.cooldown_secs, by protocol.");
    // The loop index doubles as the `Protocol` value and as the index into `unserved_marks`, so
    // all three must keep the same order.
    for (std::size_t p = 0; p < kProtocolCount; ++p) {
        sample(out, "talvorin_local_unserved_total",
               fmt::format("protocol=\"{}\"", protocol_name(static_cast<Protocol>(p))),
               static_cast<double>(scrape.local.unserved_marks[p]));
    }
    family(out, "talvorin_local_token_counts_total", "counter",
           "Requests near the local budget counted by the local server's /tokenize, by outcome "
           "(failed: the estimate held).");
    sample(out, "talvorin_local_token_counts_total", "outcome=\"exact\"",
           static_cast<double>(scrape.local.exact_counts));
    sample(out, "talvorin_local_token_counts_total", "outcome=\"failed\"",
           static_cast<double>(scrape.local.failed_counts));
    family(out, "talvorin_client_timeouts_total", "counter",
           "Client connections closed for a time-out, by kind.");
    for (std::size_t k = 0; k < net::kTimeoutKinds; ++k) {
        sample(out, "talvorin_client_timeouts_total", fmt::format("kind=\"{}\"", kTimeoutNames[k]),
               static_cast<double>(scrape.timeouts.by_kind[k]));
    }
    family(out, "talvorin_cancelled_requests_total", "counter",
           "Requests ended because their client went away.");
    sample(out, "talvorin_cancelled_requests_total", "", static_cast<double>(scrape.cancelled));
}

void render_process(std::string& out) {
    // Read once, so that all the process figures below come from the same call.
    auto p = process_figures();
    family(out, "process_cpu_seconds_total", "counter", "User and system CPU time in seconds.");
    sample(out, "process_cpu_seconds_total", "", p.cpu_seconds);
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory in bytes.");
    sample(out, "process_resident_memory_bytes", "", p.resident_bytes);
    family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory in bytes.");
    sample(out, "process_virtual_memory_bytes", "", p.virtual_bytes);
    family(out, "process_open_fds", "gauge", "Open file descriptors.");
    sample(out, "process_open_fds", "", p.open_fds);
    family(out, "process_max_fds", "gauge", "The open file descriptor limit.");
    sample(out, "process_max_fds", "", p.max_fds);
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
    sample(out, "process_start_time_seconds", "", p.start_time);
}

}  // namespace

std::string Metrics::render(const Scrape& scrape) const {
    std::string out;
    out.reserve(8192);
    // Sorted for the binary search in `render_tokens`, and freed of duplicates because
    // `render_rate_limits` writes samples for each name it meets; a model configured twice would
    // otherwise repeat its series.
    auto known = scrape.config.configured_models();
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    render_requests(out);
    render_fallbacks(out, scrape.stats);
    render_mid_stream(out, scrape.stats);
    render_decisions(out, scrape.stats);
    render_tokens(out, scrape.stats, known);
    render_timings(out);
    render_rate_limits(out, scrape.stats, known);
    render_clients(out, scrape);
    render_process(out);
    return out;
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A streamed body that tells the metrics when its first bytes go out and when it ends.
class MeteredStream : public net::BodyStream {
public:
    // Takes over the closing of a request from its `RequestMeter`, which may be gone long before
    // the body ends. Sharing ownership of `metrics` keeps the counters alive until then.
    MeteredStream(std::unique_ptr<net::BodyStream> inner, std::shared_ptr<Metrics> metrics,
                  Endpoint endpoint, MetricRoute route, int status, bool events,
                  std::chrono::steady_clock::time_point start)
        : inner_(std::move(inner)),
          metrics_(std::move(metrics)),
          endpoint_(endpoint),
          route_(route),
          status_(status),
          events_(events),
          start_(start) {}
    // Recording in the destructor covers each way a stream can end: read to its end, failed or
    // dropped half way. The status is the one sent in the head, even if the body failed later. The
    // decrement balances the increment made in `RequestMeter::route`.
    ~MeteredStream() override {
        metrics_->finished(endpoint_, route_, status_, seconds_since(start_));
        if (route_ != MetricRoute::None) metrics_->in_flight(route_, -1);
    }

    boost::asio::awaitable<net::StreamItem> next() override {
        auto item = co_await inner_->next();
        // Only a string item counts as bytes; other kinds of item leave the flag set. Clearing it
        // makes this happen once per stream, and for replies that are not event streams it is
        // false from the start.
        if (events_ && std::holds_alternative<std::string>(item)) {
            events_ = false;
            metrics_->first_byte(route_, seconds_since(start_));
        }
        co_return item;
    }
    bool complete() const override { return inner_->complete(); }

private:
    std::unique_ptr<net::BodyStream> inner_;
    std::shared_ptr<Metrics> metrics_;
    Endpoint endpoint_;
    MetricRoute route_;
    int status_;
    bool events_;  // an event stream whose first bytes are still to come
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

RequestMeter::RequestMeter(std::shared_ptr<Metrics> metrics, Endpoint endpoint)
    : metrics_(std::move(metrics)), endpoint_(endpoint), start_(std::chrono::steady_clock::now()) {}

RequestMeter::~RequestMeter() {
    // A handler that ended without a head (its client went away): counted as not answered.
    if (finished_) return;
    // Gives back the place in the gauge that `route` took. After `finish` this must not happen, as
    // the place has been given back already or now belongs to the `MeteredStream`.
    if (route_ != MetricRoute::None) metrics_->in_flight(route_, -1);
}

// May be called again when a request falls back, say from Local to Remote: the old gauge goes down
// and the new one up, so a request is counted under one route at a time. Repeating the current
// route changes nothing.
void RequestMeter::route(MetricRoute route) {
    if (route == route_) return;
    if (route_ != MetricRoute::None) metrics_->in_flight(route_, -1);
    if (route != MetricRoute::None) metrics_->in_flight(route, +1);
    route_ = route;
}

void RequestMeter::finish(net::Response& response) {
    // Call this at most once per request; the flag is read only by the destructor, and a second
    // call would record the request again.
    finished_ = true;
    // A request that arrived 120 ms ago and waited 100 ms on upstreams has 20 ms of its own.
    // Requests without a route are left out of this histogram.
    auto own = std::chrono::steady_clock::now() - start_ - upstream_wait_;
    if (route_ != MetricRoute::None) {
        metrics_->overhead(std::max(0.0, std::chrono::duration<double>(own).count()));
    }
    if (response.stream) {
        const std::string* type = net::find_header(response.headers, "content-type");
        // A prefix test, so that parameters such as "; charset=utf-8" may follow.
        bool events = type && type->starts_with("text/event-stream");
        // The wrapper takes over the original stream, and the early return leaves the gauge raised
        // until that wrapper is destroyed.
        response.stream =
            std::make_unique<MeteredStream>(std::move(response.stream), metrics_, endpoint_, route_,
                                            response.status, events, start_);
        return;
    }
    // The body is already whole here, so the request is recorded and its place in the gauge given
    // back at once.
    metrics_->finished(endpoint_, route_, response.status, seconds_since(start_));
    if (route_ != MetricRoute::None) metrics_->in_flight(route_, -1);
}

}  // namespace talvorin
