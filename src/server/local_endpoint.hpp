// The local model server as the fast route sees it: a breaker that stops sending it requests
// after consecutive failures that say it is not serving (and lets one probe decide when it is
// back), and a count of requests in flight to it for spilling over when it is busy. Shared by
// every worker; all state is atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "config.hpp"

namespace talvorin {

// Why a fast-route request went remote instead of (or after) the local model.
enum class FallbackReason : std::uint8_t {
    LocalUnreachable,
    LocalTimeout,
    LocalStatus,
    ContextOverflow,
    BreakerOpen,
    Busy,
    TooLarge,  // a route forced local whose request does not fit the local budget
};
// The reasons' names in counters, labels and reply headers, in the enumeration's order.
inline constexpr std::array<std::string_view, 7> kFallbackReasonNames{
    "local_unreachable", "local_timeout", "local_status", "context_overflow",
    "breaker_open",      "busy",          "too_large"};
static_assert(kFallbackReasonNames.size() ==
              static_cast<std::size_t>(FallbackReason::TooLarge) + 1);
inline std::string_view reason_name(FallbackReason reason) {
    return kFallbackReasonNames[static_cast<std::size_t>(reason)];
}

class LocalEndpoint {
public:
    explicit LocalEndpoint(const LlmConfig& config);

    // Whether the server's `/tokenize` counts tokens: not known, it does (it counted, or its
    // /props is llama.cpp's), it does not (a refusal, or another server's /props).
    enum class Tokenizer : std::uint8_t { Unknown, Answers, Absent };

    struct Snapshot {
        bool up = true;
        std::int64_t since = 0;  // Unix seconds when the state began
        std::uint64_t consecutive_failures = 0;
        std::uint64_t reported_context = 0;  // what the server told of itself (0: nothing)
        std::uint64_t reported_slots = 0;
        LocalEndpoint::Tokenizer tokenizer = LocalEndpoint::Tokenizer::Unknown;
        std::uint64_t exact_counts = 0;   // requests the server's /tokenize counted
        std::uint64_t failed_counts = 0;  // and those it failed to count (the estimate held)
        // Times each protocol was marked not served (a 404, 405 or 501), by `Protocol`.
        std::array<std::uint64_t, kProtocolCount> unserved_marks{};
        std::array<bool, kProtocolCount> unserved{};  // marked now
    };
    Snapshot snapshot() const;

    // A request's place among those in flight to the local server.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(LocalEndpoint* ep) : ep_(ep) {}
        Slot(Slot&& o) noexcept : ep_(std::exchange(o.ep_, nullptr)) {}
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                release();
                ep_ = std::exchange(o.ep_, nullptr);
            }
            return *this;
        }
        ~Slot() { release(); }
        void release() {
            if (ep_) ep_->in_flight_.fetch_sub(1, std::memory_order_relaxed);
            ep_ = nullptr;
        }

    private:
        LocalEndpoint* ep_ = nullptr;
    };

    struct Refusal {
        FallbackReason reason;
        bool probe = false;  // the cooldown is over: the caller probes the server now
    };
    // A slot for one request. The fast route is refused while the breaker is open or the
    // server is at its in-flight limit; a request that named the local model never is.
    std::expected<Slot, Refusal> admit(bool fast);

    // What a request to the local server came to. `Doubtful` (a 500 or 502: the server may
    // be refusing only this request) counts nothing by itself; the caller checks the server's
    // health when `report` says so, and only a failed check counts.
    enum class Outcome { Served, NotServing, Doubtful, Other };
    // What the caller does next: check the server's health (never two checks at once), or
    // ask it again what it is (the breaker closed on a served request).
    enum class Next { Nothing, CheckHealth, Rediscover };
    Next report(Outcome outcome);
    // A health check's verdict after a doubtful reply.
    void check_result(bool serving);
    // The probe's verdict after a cooldown.
    void probe_result(bool serving);

    // A 404, 405 or 501 from the local server for a protocol: the fast route sends that
    // protocol remote for the cooldown. Returns whether this began a mark (one DEBUG line).
    bool mark_unserved(Protocol protocol);
    // Whether a protocol is marked not served now.
    bool unserved(Protocol protocol) const;

    // Discovery got no answer that tells (the server was not up yet, or still loading): a
    // request the server then serves asks again, at most once a cooldown.
    void discovery_unanswered() { unanswered_.store(true, std::memory_order_relaxed); }

    // What the server's `/tokenize` did when last asked, or what its /props said of it.
    void tokenizer_seen(Tokenizer seen) { tokenizer_.store(seen, std::memory_order_relaxed); }
    Tokenizer tokenizer() const { return tokenizer_.load(std::memory_order_relaxed); }
    // Whether a request near the budget is counted by the server in `mode`: `auto` asks only
    // a server that has shown it answers /tokenize (its /props or a count), so nothing is
    // posted to a server not known to have one.
    bool counts_exactly(TokenizerMode mode) const {
        return mode == TokenizerMode::Server ||
               (mode == TokenizerMode::Auto && tokenizer() == Tokenizer::Answers);
    }
    void count_result(bool exact) {
        (exact ? exact_counts_ : failed_counts_).fetch_add(1, std::memory_order_relaxed);
    }

    std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
    // What the server said of itself (zero: not told); an `auto` in-flight limit takes the
    // slot count.
    void learn(std::uint64_t context, std::uint64_t slots);
    // The context per request that the cut budgets for: the server's own when `auto` and
    // told, else the configured one.
    std::uint64_t max_context(const LlmConfig& config) const;
    // Takes a reloaded configuration's breaker and in-flight settings; the breaker's state and
    // the requests in flight carry over.
    void configure(const LlmConfig& config);

private:
    void open(std::uint64_t failures);
    bool close();  // whether this closed it

    // Settings a reload may change while requests run.
    std::atomic<std::uint64_t> threshold_;
    std::atomic<std::int64_t> cooldown_secs_;
    std::atomic<std::uint64_t> max_in_flight_;
    std::atomic<bool> up_{true};
    std::atomic<std::int64_t> since_;
    std::atomic<std::int64_t> retry_at_{0};  // steady-clock ms when a probe may go out
    std::atomic<bool> probing_{false};
    std::atomic<bool> checking_{false};
    std::atomic<std::uint64_t> consecutive_{0};
    std::atomic<std::uint64_t> in_flight_{0};
    std::atomic<bool> in_flight_auto_{false};
    std::atomic<std::uint64_t> reported_context_{0};
    std::atomic<std::uint64_t> reported_slots_{0};
    std::atomic<Tokenizer> tokenizer_{Tokenizer::Unknown};
    std::atomic<bool> unanswered_{false};         // discovery went unanswered
    std::atomic<std::int64_t> rediscover_at_{0};  // steady-clock ms when it may be asked again
    std::atomic<std::uint64_t> exact_counts_{0};
    std::atomic<std::uint64_t> failed_counts_{0};
    // Steady-clock ms until which each protocol counts as not served (0: not marked).
    mutable std::array<std::atomic<std::int64_t>, kProtocolCount> unserved_until_{};
    std::array<std::atomic<std::uint64_t>, kProtocolCount> unserved_marks_{};
};

}  // namespace talvorin
