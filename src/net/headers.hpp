// HTTP header fields as the servers, the client and the relays pass them around.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii.hpp"

namespace talvorin::net {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, by case-insensitive name.
inline const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (ascii::iequals(h.name, name)) return &h.value;
    }
    return nullptr;
}

// A fixed set of header names (lower case), asked in any ASCII case. The names are kept by
// length, so a name is compared only with the few of its own length.
class NameSet {
public:
    consteval NameSet(std::initializer_list<std::string_view> names) {
        for (auto n : names) {
            if (n.size() >= kLongest || count_ == kMost)
                throw "a name set holds up to 24 names of under 64 bytes";
            names_[count_++] = n;
        }
        // By length (insertion sort: a handful of names, at compile time).
        for (std::size_t i = 1; i < count_; ++i) {
            for (std::size_t j = i; j > 0 && names_[j - 1].size() > names_[j].size(); --j) {
                std::swap(names_[j - 1], names_[j]);
            }
        }
        std::size_t at = 0;
        for (std::size_t len = 0; len <= kLongest; ++len) {
            while (at < count_ && names_[at].size() < len) ++at;
            first_[len] = static_cast<std::uint8_t>(at);
        }
    }
    constexpr bool contains(std::string_view name) const {
        if (name.size() >= kLongest) return false;
        for (std::size_t i = first_[name.size()]; i < first_[name.size() + 1]; ++i) {
            if (ascii::equals_lower(name, names_[i])) return true;
        }
        return false;
    }

private:
    static constexpr std::size_t kLongest = 64;
    static constexpr std::size_t kMost = 24;
    std::array<std::string_view, kMost> names_{};
    std::array<std::uint8_t, kLongest + 1> first_{};  // where the names of each length start
    std::size_t count_ = 0;
};

}  // namespace talvorin::net
