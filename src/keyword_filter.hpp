// A filter in front of a keyword scan: the places in a text where one of a set of patterns
// could start, judged 32 places at a time by the patterns' first three bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace talvorin {

class KeywordFilter {
public:
    // Patterns are matched by bytes with ASCII letters in any case (bit 5 set on both sides).
    explicit KeywordFilter(std::span<const std::string_view> patterns);

    // Whether this processor can run it (AVX2).
    bool available() const { return available_; }

    static constexpr std::size_t kBlock = 32;

    // From `p`, the first block of kBlock places where a pattern may start, and the places as
    // bits; or where the blocks stopped, short of `end` (the last kBlock + 1 bytes or fewer),
    // with no bits. Only when available().
    const unsigned char* next(const unsigned char* p, const unsigned char* end,
                              std::uint32_t& places) const;

private:
    bool available_ = false;
    // For each of a pattern's first three bytes, which of eight buckets of patterns hold a
    // byte of that low and that high half there (16 entries each, twice over for the two
    // halves of a 32-byte register).
    alignas(32) std::array<std::array<std::uint8_t, 32>, 6> print_{};
};

}  // namespace talvorin
