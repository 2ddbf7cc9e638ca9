// Reading the `guard` section from the configuration file.
#pragma once

#include <string>

#include "guard/guard_config.hpp"
#include "yaml_fields.hpp"

namespace talvorin::guard {

yaml::Result read_guard(const YAML::Node& node, const std::string& path, GuardConfig& out);

}  // namespace talvorin::guard
