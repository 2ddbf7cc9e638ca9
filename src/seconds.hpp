// Configured seconds as durations: any number a file may hold is capped where no timer or
// millisecond count overflows (about 34 years), so a huge setting means "practically never".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace talvorin {

inline constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 30;

constexpr std::uint64_t capped_seconds(std::uint64_t s) {
    return std::min(s, kMaxSeconds);
}

constexpr std::chrono::milliseconds milliseconds_of(std::uint64_t s) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(capped_seconds(s) * 1000));
}

}  // namespace talvorin
