// The statistics registry: the verbs the relays record with, and snapshots for the readers.
// Each thread records into a shard of its own, so recording never waits on another request;
// a snapshot sums the shards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/local_endpoint.hpp"
#include "server/stats.hpp"

namespace talvorin {

class StatsRegistry {
public:
    // Per-model figures are kept for the `known` names (the configured ones) and for up to
    // `max_client_names` other names of at most kMaxNameBytes each; the rest are counted under
    // "other", so what clients send cannot grow the statistics without bound.
    explicit StatsRegistry(std::vector<std::string> known = {}, std::size_t max_client_names = 256);
    static constexpr std::size_t kMaxNameBytes = 256;
    ~StatsRegistry();
    StatsRegistry(const StatsRegistry&) = delete;
    StatsRegistry& operator=(const StatsRegistry&) = delete;

    void count_request(Endpoint endpoint = Endpoint::Chat);
    // A buffered reply's usage, from the local model or an upstream.
    void record_local(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    // A bypassed reply: its usage and rate limits, seen together or not at all.
    void record_bypass(std::string_view model, std::uint64_t prompt, std::uint64_t completion,
                       std::span<const HeaderView> headers);
    // A stream counted when it starts; its usage as the tap reads it (a later report of the
    // same stream replaces an earlier one, so the deltas may be negative).
    void record_stream(std::string_view model, bool local);
    void add_stream_usage(std::string_view model, bool local, std::int64_t prompt,
                          std::int64_t completion);
    // A reply body that failed after its first bytes went to the client.
    void count_mid_stream_error(bool local);
    void count_fallback(FallbackReason reason);
    // A routing decision, by what made it and where it sent the request.
    void count_decision(std::string_view rule, bool local);
    void record_rate_limits(std::string_view model, std::span<const HeaderView> headers);

    Stats snapshot() const;

private:
    struct Shard {
        std::mutex lock;  // taken by its own thread and by snapshots, never by another request
        Stats stats;
        NameSet admitted;  // names this thread knows to be kept
    };
    Shard& shard();
    // The name a model's figures are kept under.
    std::string_view label(Shard& shard, std::string_view model);
    template <class F>
    void update(F&& f);
    // Runs f(stats, figures of the model's label) on this thread's shard.
    template <class F>
    void update_model(std::string_view model, F&& f);

    const std::uint64_t id_;
    const NameSet known_;
    const std::size_t max_client_names_;
    std::mutex names_lock_;  // taken the first time a thread meets a client's name
    NameSet client_names_;
    mutable std::mutex shards_lock_;  // guards the list, taken once per thread
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::uint64_t> rate_limit_sequence_{0};
};

}  // namespace talvorin
