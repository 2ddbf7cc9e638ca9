// The figures the live page shows: requests per minute by route over the last hour, time to
// first byte and the proxy's own time, the last decisions, and the /ui/data body built from
// them with the statistics. Everything held here is bounded: sixty minute buckets and a ring
// of the last hundred decisions.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "protocols/protocol.hpp"
#include "server/local_endpoint.hpp"
#include "server/stats.hpp"

namespace talvorin {

// Who answered a request, as the page shows it (None: refused or answered by the proxy).
enum class DecisionRoute : std::uint8_t { None, Local, Remote, Bypass };
inline constexpr std::size_t kDecisionRoutes = 4;
std::string_view route_name(DecisionRoute route);

// One request once its reply has ended.
struct Decision {
    std::int64_t unix_ms = 0;  // when it ended
    Endpoint endpoint = Endpoint::Chat;
    std::string model;  // the client's model, cut to kMaxModelBytes
    DecisionRoute route = DecisionRoute::None;
    std::string_view rule;    // why it went where it went (a static text)
    std::string_view intent;  // the classifier's verdict, when it was asked (a static text)
    std::optional<FallbackReason> fallback;
    int status = 0;  // 0: the client went away before the reply's head
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double seconds = 0;
    std::optional<double> first_byte;  // streams: arrival to the first bytes out
    std::optional<double> overhead;    // the proxy's own time before the head
};
inline constexpr std::size_t kMaxModelBytes = 128;
// `model` cut to kMaxModelBytes without splitting a UTF-8 sequence.
std::string clip_model(std::string_view model);

// Durations in bins of a factor √2 from 10 µs: percentiles to within 20 % in fixed room.
class LatencyBins {
public:
    static constexpr std::size_t kBins = 64;
    void add(double seconds);
    void merge(const LatencyBins& other);
    std::uint64_t count() const { return count_; }
    // The q-quantile (0 < q ≤ 1) as its bin's geometric middle; none when empty.
    std::optional<double> quantile(double q) const;

private:
    std::array<std::uint32_t, kBins> bins_{};
    std::uint64_t count_ = 0;
};

// A model's tokens since start, by who answered (bypassed replies count as remote).
struct RouteTokens {
    std::uint64_t local_input = 0;
    std::uint64_t local_output = 0;
    std::uint64_t remote_input = 0;
    std::uint64_t remote_output = 0;
};

struct MinuteBucket {
    std::int64_t minute = -1;  // Unix minute; -1: unused
    std::array<std::uint64_t, kDecisionRoutes> requests{};
    LatencyBins first_byte;
    LatencyBins overhead;
};

class UiLedger {
public:
    static constexpr std::size_t kMinutes = 60;
    static constexpr std::size_t kRing = 100;
    // Models with token figures of their own; the tokens of further names count as "other".
    static constexpr std::size_t kModels = 256;

    void record(Decision decision);

    struct View {
        std::int64_t now_ms = 0;
        std::vector<MinuteBucket> minutes;  // kMinutes, oldest first, ending with the current one
        std::array<std::uint64_t, kDecisionRoutes> totals{};  // since start
        LatencyBins first_byte;                               // over the hour
        LatencyBins overhead;
        std::vector<Decision> recent;                             // newest first
        std::vector<std::pair<std::string, RouteTokens>> tokens;  // by the client's model, sorted
    };
    View view(std::int64_t now_ms) const;

private:
    void add_tokens(const Decision& d);
    View copy(std::int64_t now_ms) const;  // under the lock; the view's sorting comes after

    mutable std::mutex lock_;  // held only to copy in or out
    std::array<MinuteBucket, kMinutes> minutes_{};
    std::array<Decision, kRing> ring_{};
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    std::array<std::uint64_t, kDecisionRoutes> totals_{};
    NameMap<RouteTokens> tokens_;
};

// What the page needs besides the ledger.
struct UiSources {
    const Stats& stats;  // the fallbacks
    const Config& config;
    LocalEndpoint::Snapshot local;
};

// The /ui/data body: compact JSON with every object's keys in ascending byte order. No request
// content: model names, routes, counts and times only.
std::string render_ui_data(const UiLedger::View& view, const UiSources& sources);

// A number for the page: finite, shortest form; non-finite values become 0.
void append_number(std::string& out, double v);

}  // namespace talvorin
