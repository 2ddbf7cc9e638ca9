// The fingerprint filter: eight buckets of patterns, those that begin with the same byte in
// one. A byte's halves select the buckets that allow it at a place of a pattern (pshufb over
// 16-entry tables), and a place is a candidate when some bucket allows all three of its bytes.
// Bytes are taken with bit 5 set, which lowercases ASCII letters; that it changes some other
// bytes only adds places.
#include "keyword_filter.hpp"

#include <algorithm>
#include <map>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talvorin {
namespace {

constexpr std::size_t kPrint = 3;  // the bytes of a pattern the filter reads

#if defined(__x86_64__)
// The buckets that allow each of the 32 bytes from `at` at one place of a pattern.
__attribute__((target("avx2"), always_inline)) inline __m256i allowed(const unsigned char* at,
                                                                      const std::uint8_t* lo,
                                                                      const std::uint8_t* hi) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i v = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                                _mm256_set1_epi8(0x20));
    __m256i low = _mm256_and_si256(v, nibble);
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    return _mm256_and_si256(
        _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(lo)), low),
        _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(hi)), high));
}

__attribute__((target("avx2"))) const unsigned char* next_avx2(
    const std::array<std::array<std::uint8_t, 32>, 6>& print, const unsigned char* p,
    const unsigned char* end, std::uint32_t& places) {
    constexpr std::size_t kBlock = KeywordFilter::kBlock;
    for (; static_cast<std::size_t>(end - p) >= kBlock + kPrint - 1; p += kBlock) {
        __m256i hit =
            _mm256_and_si256(_mm256_and_si256(allowed(p, print[0].data(), print[1].data()),
                                              allowed(p + 1, print[2].data(), print[3].data())),
                             allowed(p + 2, print[4].data(), print[5].data()));
        auto none = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
        if (none != 0xFFFFFFFFu) {
            places = ~none;
            return p;
        }
    }
    places = 0;
    return p;
}
#endif

}  // namespace

KeywordFilter::KeywordFilter(std::span<const std::string_view> patterns) {
    std::map<unsigned char, std::vector<std::string_view>> by_first;
    for (auto pattern : patterns) {
        if (!pattern.empty()) {
            by_first[static_cast<unsigned char>(pattern[0] | 0x20)].push_back(pattern);
        }
    }
    std::vector<std::vector<std::string_view>> sets;
    sets.reserve(by_first.size());
    for (auto& [first, same] : by_first) sets.push_back(std::move(same));
    // The largest sets first, each to the bucket holding the fewest patterns so far.
    std::stable_sort(sets.begin(), sets.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::array<std::size_t, 8> load{};
    for (const auto& set : sets) {
        auto bucket =
            static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[bucket] += set.size();
        auto bit = static_cast<std::uint8_t>(1u << bucket);
        for (auto pattern : set) {
            for (std::size_t j = 0; j < kPrint; ++j) {
                auto& lo = print_[2 * j];
                auto& hi = print_[2 * j + 1];
                for (std::size_t lane = 0; lane < 32; lane += 16) {
                    if (j >= pattern.size()) {  // a short pattern allows any byte here
                        for (std::size_t x = 0; x < 16; ++x) {
                            lo[lane + x] |= bit;
                            hi[lane + x] |= bit;
                        }
                        continue;
                    }
                    auto b = static_cast<unsigned char>(pattern[j] | 0x20);
                    lo[lane + (b & 0x0F)] |= bit;
                    hi[lane + (b >> 4)] |= bit;
                }
            }
        }
    }
#if defined(__x86_64__)
    available_ = __builtin_cpu_supports("avx2");
#endif
}

const unsigned char* KeywordFilter::next(const unsigned char* p, const unsigned char* end,
                                         std::uint32_t& places) const {
#if defined(__x86_64__)
    return next_avx2(print_, p, end, places);
#else
    (void)end;
    places = 0;
    return p;
#endif
}

}  // namespace talvorin
