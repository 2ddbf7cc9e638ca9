/*
 * Keeps the shared view of whether the local server is worth sending fast-route requests to. A
 * request enters through admit, holds a Slot while in flight, and its outcome comes back through
 * report, which counts failures, opens or closes the breaker and tells the caller what to start
 * next. Probes and health checks run elsewhere and must end in probe_result or check_result, as
 * those clear the flags that hold back a second one. Workers share the state without a lock, so
 * each transition that must happen once is decided by a compare-exchange.
 */
#include "server/local_endpoint.hpp"

#include <ctime>

#include "logging.hpp"
#include "seconds.hpp"

namespace talvorin {

namespace {

// Deadlines use the steady clock, so a change of the system's time neither shortens nor stretches
// a cooldown.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock seconds, used for since_ alone, which is shown and not compared with a deadline.
std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

LocalEndpoint::LocalEndpoint(const LlmConfig& config)
    : threshold_(config.failure_threshold),
      cooldown_secs_(static_cast<std::int64_t>(capped_seconds(config.cooldown_secs))),
      max_in_flight_(config.max_in_flight),
      since_(unix_now()),
      in_flight_auto_(config.max_in_flight_auto) {}

LocalEndpoint::Snapshot LocalEndpoint::snapshot() const {
    // Each field is loaded by itself, so under load the values may come from slightly different
    // moments.
    Snapshot s{up_.load(),
               since_.load(),
               consecutive_.load(),
               reported_context_.load(),
               reported_slots_.load(),
               tokenizer(),
               exact_counts_.load(std::memory_order_relaxed),
               failed_counts_.load(std::memory_order_relaxed)};
    for (std::size_t p = 0; p < kProtocolCount; ++p) {
        s.unserved_marks[p] = unserved_marks_[p].load(std::memory_order_relaxed);
        s.unserved[p] = unserved(static_cast<Protocol>(p));
    }
    return s;
}

bool LocalEndpoint::mark_unserved(Protocol protocol) {
    const auto p = static_cast<std::size_t>(protocol);
    const auto now = steady_ms();
    const auto until = now + cooldown_secs_.load(std::memory_order_relaxed) * 1000;
    // A repeated mark moves the deadline but is not counted again. With a 30 s cooldown, marks at
    // 0 s and 10 s leave the protocol unserved until 40 s, and the second call returns false.
    auto was = unserved_until_[p].exchange(until, std::memory_order_relaxed);
    if (was > now) return false;
    unserved_marks_[p].fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool LocalEndpoint::unserved(Protocol protocol) const {
    auto& slot = unserved_until_[static_cast<std::size_t>(protocol)];
    auto until = slot.load(std::memory_order_relaxed);
    if (until == 0) return false;  // the common case reads no clock
    if (steady_ms() < until) return true;
    // Clears the mark only if it is still the expired one read above; a plain store could wipe out
    // a new mark set by another worker in between.
    slot.compare_exchange_strong(until, 0, std::memory_order_relaxed);
    return false;
}

std::expected<LocalEndpoint::Slot, LocalEndpoint::Refusal> LocalEndpoint::admit(bool fast) {
    if (fast && !up_.load(std::memory_order_acquire)) {
        bool due = steady_ms() >= retry_at_.load(std::memory_order_relaxed);
        bool expected = false;
        // Of the requests refused after the cooldown, the exchange lets one carry the probe. The
        // flag stays set until probe_result, so a caller told to probe has to see it through.
        bool probe = due && probing_.compare_exchange_strong(expected, true);
        return std::unexpected(Refusal{FallbackReason::BreakerOpen, probe});
    }
    // Taking the place before checking keeps two requests from both getting the last one. With a
    // limit of 4, the request that finds 3 before it stays and one that finds 4 gives its place
    // back. A limit of 0 means no limit, and requests off the fast route are counted but not
    // refused.
    auto before = in_flight_.fetch_add(1, std::memory_order_relaxed);
    auto limit = max_in_flight_.load(std::memory_order_relaxed);
    if (fast && limit > 0 && before >= limit) {
        in_flight_.fetch_sub(1, std::memory_order_relaxed);
        return std::unexpected(Refusal{FallbackReason::Busy});
    }
    return Slot(this);
}

void LocalEndpoint::configure(const LlmConfig& config) {
    threshold_.store(config.failure_threshold, std::memory_order_relaxed);
    cooldown_secs_.store(static_cast<std::int64_t>(capped_seconds(config.cooldown_secs)),
                         std::memory_order_relaxed);
    in_flight_auto_.store(config.max_in_flight_auto, std::memory_order_relaxed);
    auto slots = reported_slots_.load(std::memory_order_relaxed);
    // Slots learned earlier outlive a reload: with 4 reported and 2 configured, auto gives 4 and a
    // fixed setting gives 2.
    max_in_flight_.store(config.max_in_flight_auto && slots > 0 ? slots : config.max_in_flight,
                         std::memory_order_relaxed);
    // The reloaded URLs may name other servers: what the old ones did not serve is asked again.
    for (auto& until : unserved_until_) until.store(0, std::memory_order_relaxed);
    tokenizer_.store(Tokenizer::Unknown, std::memory_order_relaxed);
}

void LocalEndpoint::learn(std::uint64_t context, std::uint64_t slots) {
    // Zero means not told and leaves the earlier value in place.
    if (context > 0) reported_context_.store(context, std::memory_order_relaxed);
    if (slots > 0) {
        reported_slots_.store(slots, std::memory_order_relaxed);
        if (in_flight_auto_.load(std::memory_order_relaxed)) {
            max_in_flight_.store(slots, std::memory_order_relaxed);
        }
    }
}

std::uint64_t LocalEndpoint::max_context(const LlmConfig& config) const {
    auto reported = reported_context_.load(std::memory_order_relaxed);
    return config.max_context_auto && reported > 0 ? reported : config.max_context;
}

LocalEndpoint::Next LocalEndpoint::report(Outcome outcome) {
    switch (outcome) {
        case Outcome::Served:
            consecutive_.store(0, std::memory_order_relaxed);
            // A served request can find the breaker open, as requests off the fast route are still
            // admitted. Only the worker whose close() flips the state asks for rediscovery.
            if (!up_.load(std::memory_order_acquire) && close()) return Next::Rediscover;
            if (unanswered_.load(std::memory_order_relaxed)) {
                auto at = rediscover_at_.load(std::memory_order_relaxed);
                const auto now = steady_ms();
                const auto next = now + cooldown_secs_.load(std::memory_order_relaxed) * 1000;
                // Several served requests may get here together; the exchange moves the deadline
                // for one of them, and the others do nothing. Clearing unanswered_ ends the asking
                // unless discovery fails again and sets it.
                if (now >= at &&
                    rediscover_at_.compare_exchange_strong(at, next, std::memory_order_relaxed)) {
                    unanswered_.store(false, std::memory_order_relaxed);
                    return Next::Rediscover;
                }
            }
            return Next::Nothing;
        case Outcome::NotServing: {
            auto failures = consecutive_.fetch_add(1, std::memory_order_relaxed) + 1;
            // With a threshold of 3 the third failure in a row opens the breaker. Later failures
            // still call open, which pushes the next probe further out.
            if (failures >= threshold_.load(std::memory_order_relaxed)) open(failures);
            return Next::Nothing;
        }
        case Outcome::Doubtful: {
            bool expected = false;
            // Only the first doubtful reply starts a check; the flag holds off others until
            // check_result.
            bool first =
                checking_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
            return first ? Next::CheckHealth : Next::Nothing;
        }
        case Outcome::Other: return Next::Nothing;
    }
    return Next::Nothing;
}

void LocalEndpoint::check_result(bool serving) {
    // The failure is counted before the flag is cleared, so no second check starts in between. A
    // passed check leaves the failure count as it was.
    if (!serving) (void)report(Outcome::NotServing);
    checking_.store(false, std::memory_order_release);
}

void LocalEndpoint::probe_result(bool serving) {
    if (serving) {
        consecutive_.store(0, std::memory_order_relaxed);
        close();
    } else {
        // The new deadline is set before probing_ is released below; otherwise the next refused
        // request could find the old one past and probe at once.
        retry_at_.store(steady_ms() + cooldown_secs_.load(std::memory_order_relaxed) * 1000,
                        std::memory_order_relaxed);
        logging::debug(logging::kServer, "Local LLM still not serving; next probe in {}s",
                       cooldown_secs_.load(std::memory_order_relaxed));
    }
    probing_.store(false, std::memory_order_release);
}

void LocalEndpoint::open(std::uint64_t failures) {
    // The deadline goes in before up_ turns false: a worker that sees the breaker open must also
    // see when to retry, or the initial 0 would look overdue.
    retry_at_.store(steady_ms() + cooldown_secs_.load(std::memory_order_relaxed) * 1000,
                    std::memory_order_relaxed);
    bool expected = true;
    // Concurrent failures may all arrive here, but one flips the state, sets since_ and logs.
    if (up_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
        since_.store(unix_now(), std::memory_order_relaxed);
        logging::info(logging::kServer,
                      "Local LLM not serving after {} consecutive failures: the fast route skips "
                      "it for {}s",
                      failures, cooldown_secs_.load(std::memory_order_relaxed));
    }
}

// Leaves the failure count alone, so both callers zero it first; otherwise one new failure could
// reopen the breaker.
bool LocalEndpoint::close() {
    bool expected = false;
    if (!up_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    since_.store(unix_now(), std::memory_order_relaxed);
    // It may have come back as another server: its /tokenize and the protocols it did not
    // serve are tried again.
    tokenizer_.store(Tokenizer::Unknown, std::memory_order_relaxed);
    for (auto& until : unserved_until_) until.store(0, std::memory_order_relaxed);
    logging::info(logging::kServer, "Local LLM serving again: the fast route uses it");
    return true;
}

}  // namespace talvorin
