// The sharded statistics registry. A thread finds its shard through a small thread-local
// cache keyed by the registry's id (ids are never reused, so a registry that replaced a
// destroyed one at the same address is never mistaken for it).
#include "server/stats_registry.hpp"

#include <algorithm>
#include <utility>

#include "ascii.hpp"

namespace talvorin {

namespace {

std::atomic<std::uint64_t> next_registry_id{1};

// Applies a delta that may be negative: 100 and -30 give 70. If a stream's later report lands on
// another thread's shard, that shard's counter can wrap below zero; merge adds unsigned values
// modulo 2^64, so the sum of both shards is still 70. A single shard's counter therefore means
// little alone.
void add_signed(std::uint64_t& counter, std::int64_t delta) {
    counter = static_cast<std::uint64_t>(static_cast<std::int64_t>(counter) + delta);
}

void put_rate_limits(ModelStats& m, std::span<const HeaderView> headers, std::uint64_t sequence) {
    for (const auto& [k, v] : headers) {
        if (!is_rate_limit_header(k, v)) continue;
        auto name = ascii::lower(k);
        auto it = m.rate_limits.find(name);
        if (it != m.rate_limits.end()) {
            // No sequence check is needed here: only the owning thread writes to a shard, and the
            // numbers it draws keep rising. If a reply repeats a header, the last one stays.
            // Comparing sequences is left to merge, across shards.
            it->second = RateLimitValue{std::string(v), sequence};
        } else if (m.rate_limits.size() < ModelStats::kMaxRateLimitNames) {
            m.rate_limits.emplace(std::move(name), RateLimitValue{std::string(v), sequence});
        }
    }
}

// A buffered reply: its tokens into the route's counters and the model's figures.
void count_reply(std::uint64_t& input, std::uint64_t& output, ModelStats& m, std::uint64_t prompt,
                 std::uint64_t completion) {
    // The first two arguments refer to the route's own counters, picked by the caller, who also
    // counts the request for that route.
    input += prompt;
    output += completion;
    m.requests += 1;
    m.input_tokens += prompt;
    m.output_tokens += completion;
}

}  // namespace

StatsRegistry::StatsRegistry(std::vector<std::string> known, std::size_t max_client_names)
    : id_(next_registry_id++),
      known_(std::make_move_iterator(known.begin()), std::make_move_iterator(known.end())),
      max_client_names_(max_client_names) {}

// The result views either the caller's string or a literal, so it must not outlive the argument.
std::string_view StatsRegistry::label(Shard& s, std::string_view model) {
    constexpr std::string_view kOther = "other";
    // Needs no lock: known_ is const, and admitted is used only by the shard's own thread, as
    // snapshots read nothing but stats.
    if (known_.contains(model) || s.admitted.contains(model)) return model;
    if (model.size() > kMaxNameBytes) return kOther;
    std::lock_guard lock(names_lock_);
    if (!client_names_.contains(model)) {
        // Checked under names_lock_, so the limit holds for all threads together. With the default
        // of 256, a 257th client name goes to "other". A refused name is not cached and takes the
        // lock again next time.
        if (client_names_.size() >= max_client_names_) return kOther;
        client_names_.emplace(model);
    }
    s.admitted.emplace(model);
    return model;
}
StatsRegistry::~StatsRegistry() = default;

// The first call on a thread registers a new shard; later calls find it in the cache without a
// lock. Shards live behind unique_ptr, so their addresses survive growth of the list, and they
// stay until the registry goes, so a finished thread's counts are kept.
StatsRegistry::Shard& StatsRegistry::shard() {
    thread_local std::vector<std::pair<std::uint64_t, Shard*>> cache;
    for (const auto& [id, s] : cache) {
        if (id == id_) return *s;
    }
    std::lock_guard lock(shards_lock_);
    shards_.push_back(std::make_unique<Shard>());
    cache.emplace_back(id_, shards_.back().get());
    return *shards_.back();
}

// f runs with the shard's lock held, and the mutex is not recursive: calling another recording
// method or snapshot() from f would deadlock.
template <class F>
void StatsRegistry::update(F&& f) {
    Shard& s = shard();
    std::lock_guard lock(s.lock);
    f(s.stats);
}

template <class F>
void StatsRegistry::update_model(std::string_view model, F&& f) {
    Shard& s = shard();
    // Resolved before the shard's lock is taken, so that lock and names_lock_ are never held
    // together.
    std::string_view name = label(s, model);
    std::lock_guard lock(s.lock);
    f(s.stats, s.stats.model(name));
}

void StatsRegistry::count_request(Endpoint endpoint) {
    update([endpoint](Stats& s) {
        s.requests_processed += 1;
        s.endpoint_requests[static_cast<std::size_t>(endpoint)] += 1;
    });
}

void StatsRegistry::record_local(std::string_view name, std::uint64_t prompt,
                                 std::uint64_t completion) {
    update_model(name, [&](Stats& s, ModelStats& m) {
        s.llm_requests += 1;
        count_reply(s.llm_input_tokens, s.llm_output_tokens, m, prompt, completion);
        // A share of the model's totals that count_reply has just raised, not an addition to them.
        m.local_input_tokens += prompt;
        m.local_output_tokens += completion;
    });
}

void StatsRegistry::record_remote(std::string_view name, std::uint64_t prompt,
                                  std::uint64_t completion) {
    update_model(name, [&](Stats& s, ModelStats& m) {
        s.remote_requests += 1;
        count_reply(s.remote_input_tokens, s.remote_output_tokens, m, prompt, completion);
    });
}

void StatsRegistry::record_bypass(std::string_view name, std::uint64_t prompt,
                                  std::uint64_t completion, std::span<const HeaderView> headers) {
    // One number for the whole reply, drawn from a counter shared by all threads, lets merge tell
    // which shard saw the newer limits.
    std::uint64_t sequence = ++rate_limit_sequence_;
    update_model(name, [&](Stats& s, ModelStats& m) {
        put_rate_limits(m, headers, sequence);
        s.bypass_requests += 1;
        count_reply(s.remote_input_tokens, s.remote_output_tokens, m, prompt, completion);
    });
}

void StatsRegistry::record_stream(std::string_view name, bool local) {
    update_model(name, [&](Stats& s, ModelStats& m) {
        (local ? s.llm_stream_requests : s.remote_stream_requests) += 1;
        // Streams are kept apart from m.requests, which counts buffered replies only.
        m.stream_requests += 1;
    });
}

void StatsRegistry::add_stream_usage(std::string_view name, bool local, std::int64_t prompt,
                                     std::int64_t completion) {
    // Reports of 10/5 and then 10/12 arrive as the deltas 10/5 and 0/7, leaving 10/12 counted. No
    // request is counted here, as record_stream does that.
    update_model(name, [&](Stats& s, ModelStats& m) {
        add_signed(local ? s.llm_stream_input_tokens : s.remote_stream_input_tokens, prompt);
        add_signed(local ? s.llm_stream_output_tokens : s.remote_stream_output_tokens, completion);
        add_signed(m.input_tokens, prompt);
        add_signed(m.output_tokens, completion);
        if (local) {
            add_signed(m.local_input_tokens, prompt);
            add_signed(m.local_output_tokens, completion);
        }
    });
}

void StatsRegistry::count_mid_stream_error(bool local) {
    update([local](Stats& s) {
        s.stream_mid_errors += 1;
        // Local failures are in both counters, so the remote ones are the difference.
        if (local) s.stream_mid_errors_local += 1;
    });
}

void StatsRegistry::count_fallback(FallbackReason reason) {
    update([reason](Stats& s) { s.fallbacks[static_cast<std::size_t>(reason)] += 1; });
}

void StatsRegistry::count_decision(std::string_view rule, bool local) {
    update([&](Stats& s) {
        auto it = s.decisions.find(rule);
        if (it == s.decisions.end()) it = s.decisions.emplace(std::string(rule), Decisions{}).first;
        it->second[local ? 1 : 0] += 1;
    });
}

void StatsRegistry::record_rate_limits(std::string_view name, std::span<const HeaderView> headers) {
    // Most replies (every local one) tell no limits: nothing to look up then.
    if (std::none_of(headers.begin(), headers.end(),
                     [](const HeaderView& h) { return is_rate_limit_header(h.first, h.second); }))
        return;
    // From here on the model gets an entry if it had none, so replies without limits must have
    // returned already.
    std::uint64_t sequence = ++rate_limit_sequence_;
    update_model(name, [&](Stats&, ModelStats& m) { put_rate_limits(m, headers, sequence); });
}

Stats StatsRegistry::snapshot() const {
    Stats total;
    std::lock_guard lock(shards_lock_);
    for (const auto& s : shards_) {
        // Shards are locked one at a time, so each recorded update is seen whole or not at all,
        // but the shards are read at slightly different moments. The outer lock only holds up
        // threads that register their first shard.
        std::lock_guard shard_lock(s->lock);
        total.merge(s->stats);
    }
    return total;
}

}  // namespace talvorin
