// Request, token and rate-limit figures, and the /stats body built from them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config.hpp"
#include "server/local_endpoint.hpp"

namespace talvorin {

// Lets string-keyed tables be searched with a string_view.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

struct RateLimitValue {
    std::string value;
    std::uint64_t sequence = 0;  // orders values recorded on different threads
};

struct ModelStats {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t stream_requests = 0;
    // The share of the tokens above that the local model handled (for the metrics' route).
    std::uint64_t local_input_tokens = 0;
    std::uint64_t local_output_tokens = 0;
    // Lower-case names, at most kMaxRateLimitNames: a misbehaving upstream sending new names
    // in every reply cannot grow /stats and the metrics without bound.
    std::unordered_map<std::string, RateLimitValue> rate_limits;
    static constexpr std::size_t kMaxRateLimitNames = 16;

    void merge(const ModelStats& other);
};

using HeaderView = std::pair<std::string_view, std::string_view>;

// Whether an upstream response header is a rate-limit header to capture and forward: its
// lower-cased name starts with "x-ratelimit-" or "x-request-limit" and its value is
// visible ASCII or tab.
bool is_rate_limit_header(std::string_view name, std::string_view value);

// Routing decisions that went remote ([0]) and local ([1]).
using Decisions = std::array<std::uint64_t, 2>;

// The process-wide counters, each declared once here.
#define TALVORIN_STATS_COUNTERS(X)  \
    X(requests_processed)           \
    X(local_requests)               \
    X(local_input_tokens_estimated) \
    X(remote_requests)              \
    X(remote_input_tokens)          \
    X(remote_output_tokens)         \
    X(remote_stream_requests)       \
    X(remote_stream_input_tokens)   \
    X(remote_stream_output_tokens)  \
    X(bypass_requests)              \
    X(stream_mid_errors)            \
    X(stream_mid_errors_local)      \
    X(llm_requests)                 \
    X(llm_input_tokens)             \
    X(llm_output_tokens)            \
    X(llm_stream_requests)          \
    X(llm_stream_input_tokens)      \
    X(llm_stream_output_tokens)

// A set of figures: one thread's share, or the sum that a snapshot shows.
struct Stats {
#define TALVORIN_DECLARE_COUNTER(name) std::uint64_t name = 0;
    TALVORIN_STATS_COUNTERS(TALVORIN_DECLARE_COUNTER)
#undef TALVORIN_DECLARE_COUNTER
    std::array<std::uint64_t, kEndpointCount> endpoint_requests{};       // by endpoint
    std::array<std::uint64_t, kFallbackReasonNames.size()> fallbacks{};  // by reason
    NameMap<ModelStats> per_model;
    NameMap<Decisions> decisions;  // by the rule (or override) that decided

    ModelStats& model(std::string_view name);
    // Adds `other` in: counters summed, per-model figures summed, the later rate limits kept.
    void merge(const Stats& other);
};

// What the /stats body shows beside the counters.
struct StatsExtras {
    std::uint64_t cancelled = 0;  // requests ended because their client went away
    LocalEndpoint::Snapshot local_endpoint;
};

// The /stats body: compact JSON with every object's keys in ascending byte order.
std::string render_stats(const Stats& stats, const Config& config, const StatsExtras& extras = {});
// The fallbacks by reason as an object, its keys in ascending order.
void render_fallback_counts(std::string& out, const Stats& stats);
// The local endpoint's state as /stats and /health show it.
void render_local_endpoint(std::string& out, const LocalEndpoint::Snapshot& endpoint);

}  // namespace talvorin
