// The configuration keys that are read, defaulted and kept but have no effect yet: one table,
// for `--check` and for the comments of config/default.yaml (a test holds the two together).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace talvorin {

struct InertKey {
    std::string_view path;  // "section.key"
    // The value as text, to tell a changed key from one left at its default.
    std::string (*value)(const Config&);
};

const std::vector<InertKey>& inert_keys();

// The paths of the inert keys whose value in `config` differs from the default.
std::vector<std::string_view> changed_inert_keys(const Config& config);

}  // namespace talvorin
