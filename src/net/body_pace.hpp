// The pace a request body must keep: no pause longer than the body time-out, and (past a
// first second) an average of at least the minimum rate, so that a body sending a byte in
// each pause cannot hold its connection and its reservation for ever.
#pragma once

#include <chrono>
#include <cstdint>

namespace talvorin::net {

class BodyPace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kGrace{1000};

    BodyPace() = default;
    // `pause` zero: no pause limit; `min_rate` (bytes per second) zero: no rate limit.
    BodyPace(Clock::time_point start, std::chrono::milliseconds pause, std::uint64_t min_rate)
        : start_(start), last_(start), pause_(pause), min_rate_(min_rate) {}

    void progress(std::uint64_t bytes, Clock::time_point now) {
        if (bytes == 0) return;
        received_ += bytes;
        last_ = now;
    }
    std::uint64_t received() const { return received_; }

    // The average is below the minimum rate once past the first second.
    bool too_slow(Clock::time_point now) const {
        if (min_rate_ == 0 || now - start_ < kGrace) return false;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
        return received_ * 1000 < min_rate_ * static_cast<std::uint64_t>(ms);
    }
    // The pause since the last byte is past the body time-out.
    bool stalled(Clock::time_point now) const {
        return pause_.count() > 0 && now - last_ >= pause_;
    }
    // When the body fails one of its limits unless more bytes come first.
    Clock::time_point deadline() const {
        auto at = Clock::time_point::max();
        if (pause_.count() > 0) at = last_ + pause_;
        if (min_rate_ > 0) {
            // Just past the moment the average falls to the minimum.
            auto behind = std::chrono::milliseconds(received_ * 1000 / min_rate_ + 1);
            at = std::min(at, start_ + std::max<std::chrono::milliseconds>(kGrace, behind));
        }
        return at;
    }

private:
    Clock::time_point start_{};
    Clock::time_point last_{};
    std::chrono::milliseconds pause_{0};
    std::uint64_t min_rate_ = 0;
    std::uint64_t received_ = 0;
};

}  // namespace talvorin::net
