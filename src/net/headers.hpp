// HTTP header fields as the servers, the client and the relays pass them around.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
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

// Whether a header name is one of `names` (lower case), in any ASCII case.
inline bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names) {
        if (ascii::iequals(name, n)) return true;
    }
    return false;
}

// A fixed set of header names (lower case), asked in any ASCII case. Most names a request
// carries differ in length from every name in the set, and are told apart by one bit.
class NameSet {
public:
    consteval NameSet(std::initializer_list<std::string_view> names) {
        for (auto n : names) {
            if (n.size() >= kLongest || count_ == kMost)
                throw "a name set holds up to 24 names of under 64 bytes";
            names_[count_++] = n;
            lengths_ |= std::uint64_t{1} << n.size();
        }
    }
    constexpr bool contains(std::string_view name) const {
        if (name.size() >= kLongest || ((lengths_ >> name.size()) & 1) == 0) return false;
        for (std::size_t i = 0; i < count_; ++i) {
            if (ascii::iequals(name, names_[i])) return true;
        }
        return false;
    }

private:
    static constexpr std::size_t kLongest = 64;
    static constexpr std::size_t kMost = 24;
    std::array<std::string_view, kMost> names_{};
    std::size_t count_ = 0;
    std::uint64_t lengths_ = 0;
};

}  // namespace talvorin::net
