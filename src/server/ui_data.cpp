// The page's ledger: minute buckets that a later minute reuses, and the ring of decisions.
#include "server/ui_data.hpp"

#include <algorithm>
#include <cmath>

namespace talvorin {

namespace {

// Each bin's upper bound is √2 times the one before, so every second bin doubles it: bin 2 ends at
// 20 µs, bin 4 at 40 µs.
constexpr double kFirstBound = 10e-6;  // the upper bound of bin 0, in seconds
constexpr std::int64_t kMinuteMs = 60'000;

// Rounds down for times before the epoch too, where plain division would round towards zero: -1 ms
// falls in minute -1, not in minute 0.
std::int64_t minute_of(std::int64_t unix_ms) {
    return unix_ms >= 0 ? unix_ms / kMinuteMs : (unix_ms - kMinuteMs + 1) / kMinuteMs;
}

// The second modulo brings a negative remainder back into range. Minutes that lie kMinutes apart
// share a slot, so a caller must compare the bucket's own minute before trusting what it holds.
std::size_t slot_of(std::int64_t minute) {
    auto m = static_cast<std::int64_t>(UiLedger::kMinutes);
    return static_cast<std::size_t>(((minute % m) + m) % m);
}

}  // namespace

std::string_view route_name(DecisionRoute route) {
    switch (route) {
        case DecisionRoute::None: return "none";
        case DecisionRoute::Local: return "local";
        case DecisionRoute::Remote: return "remote";
        case DecisionRoute::Bypass: return "bypass";
    }
    return "none";
}

std::string clip_model(std::string_view model) {
    if (model.size() <= kMaxModelBytes) return std::string(model);
    std::size_t end = kMaxModelBytes;
    // Back off continuation bytes so that the cut falls between two characters.
    while (end > 0 && (static_cast<unsigned char>(model[end]) & 0xC0) == 0x80) --end;
    return std::string(model.substr(0, end));
}

// A negative or non-finite time is dropped without being counted, so it cannot shift the
// quantiles.
void LatencyBins::add(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return;
    std::size_t bin = 0;
    if (seconds > kFirstBound) {
        // Bin i holds (kFirstBound·√2^(i-1), kFirstBound·√2^i].
        double steps = std::ceil(2.0 * std::log2(seconds / kFirstBound) - 1e-9);
        bin = static_cast<std::size_t>(std::clamp(steps, 0.0, static_cast<double>(kBins - 1)));
    }
    ++bins_[bin];
    ++count_;
}

void LatencyBins::merge(const LatencyBins& other) {
    for (std::size_t i = 0; i < kBins; ++i) bins_[i] += other.bins_[i];
    count_ += other.count_;
}

// The answer is an estimate from the bin, not a recorded time: a lone 25 µs sample reads back as
// about 23.8 µs.
std::optional<double> LatencyBins::quantile(double q) const {
    if (count_ == 0) return std::nullopt;
    // The rank of the sample that stands at q: the first bin whose running count reaches it.
    auto rank = static_cast<std::uint64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * count_));
    // With q at 0 the rank would be 0 and the first bin would match even when empty.
    rank = std::max<std::uint64_t>(rank, 1);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBins; ++i) {
        seen += bins_[i];
        if (seen < rank) continue;
        if (i == 0) return kFirstBound / 2;
        double upper = kFirstBound * std::pow(std::sqrt(2.0), static_cast<double>(i));
        return upper / std::pow(2.0, 0.25);  // the geometric middle of (upper/√2, upper]
    }
    return std::nullopt;
}

// Expects lock_ to be held, as record does.
void UiLedger::add_tokens(const Decision& d) {
    if (d.input_tokens == 0 && d.output_tokens == 0) return;
    auto it = tokens_.find(d.model);
    if (it == tokens_.end()) {
        // Once kModels names are known, new ones share the entry "other", so the map stops growing
        // while known models keep their own counts.
        std::string_view name = tokens_.size() < kModels ? std::string_view(d.model) : "other";
        it = tokens_.try_emplace(std::string(name)).first;
    }
    RouteTokens& t = it->second;
    if (d.route == DecisionRoute::Local) {
        t.local_input += d.input_tokens;
        t.local_output += d.output_tokens;
    } else {
        t.remote_input += d.input_tokens;
        t.remote_output += d.output_tokens;
    }
}

void UiLedger::record(Decision decision) {
    const std::int64_t minute = minute_of(decision.unix_ms);
    const auto route = static_cast<std::size_t>(decision.route);
    std::lock_guard guard(lock_);
    add_tokens(decision);
    MinuteBucket& bucket = minutes_[slot_of(minute)];
    // The slot holds another minute: a newer one is kept, an older one is wiped for reuse.
    if (bucket.minute != minute) {
        // A late decision of a minute already reused stays in the totals and the ring only.
        if (bucket.minute > minute) {
            ++totals_[route];
            ring_[next_] = std::move(decision);
            next_ = (next_ + 1) % kRing;
            filled_ = std::min(filled_ + 1, kRing);
            return;
        }
        bucket = MinuteBucket{};
        bucket.minute = minute;
    }
    ++bucket.requests[route];
    if (decision.first_byte) bucket.first_byte.add(*decision.first_byte);
    if (decision.overhead) bucket.overhead.add(*decision.overhead);
    ++totals_[route];
    // The move comes last because the bucket reads the decision's fields first. When the ring is
    // full, next_ points at the oldest entry, which is overwritten.
    ring_[next_] = std::move(decision);
    next_ = (next_ + 1) % kRing;
    filled_ = std::min(filled_ + 1, kRing);
}

// Sorting happens on the copy, after the lock is released, so recording does not wait for it.
UiLedger::View UiLedger::view(std::int64_t now_ms) const {
    View v = copy(now_ms);
    std::sort(v.tokens.begin(), v.tokens.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
}

UiLedger::View UiLedger::copy(std::int64_t now_ms) const {
    View v;
    v.now_ms = now_ms;
    const std::int64_t now = minute_of(now_ms);
    v.minutes.resize(kMinutes);
    v.recent.reserve(kRing);
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < kMinutes; ++i) {
        // Oldest minute first; the last index is the current minute.
        std::int64_t minute = now - static_cast<std::int64_t>(kMinutes - 1 - i);
        const MinuteBucket& bucket = minutes_[slot_of(minute)];
        MinuteBucket& out = v.minutes[i];
        // A slot left over from another minute is skipped, so a quiet minute shows as an empty
        // bucket that still carries its own number.
        if (bucket.minute == minute) {
            out = bucket;
            v.first_byte.merge(bucket.first_byte);
            v.overhead.merge(bucket.overhead);
        }
        out.minute = minute;
    }
    v.totals = totals_;
    v.tokens.assign(tokens_.begin(), tokens_.end());
    for (std::size_t k = 0; k < filled_; ++k) {
        // Newest first. Adding kRing before subtracting keeps the unsigned index from wrapping:
        // with next_ at 0, the newest is at kRing - 1.
        v.recent.push_back(ring_[(next_ + kRing - 1 - k) % kRing]);
    }
    return v;
}

}  // namespace talvorin
