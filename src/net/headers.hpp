// HTTP header fields as the servers, the client and the relays pass them around.
#pragma once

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

}  // namespace talvorin::net
