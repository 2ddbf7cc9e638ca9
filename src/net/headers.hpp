// HTTP header fields as the servers, the client and the relays pass them around.
#pragma once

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

}  // namespace talvorin::net
