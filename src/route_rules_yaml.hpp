// Reading `routing.rules` from the configuration file: every key and value checked, refusals
// naming the key path and the line.
#pragma once

#include <yaml-cpp/yaml.h>
#include <string>
#include <vector>

#include "route_rules.hpp"
#include "yaml_fields.hpp"

namespace talvorin {

yaml::Result read_route_rules(const YAML::Node& node, const std::string& path,
                              std::vector<RouteRule>& out);

}  // namespace talvorin
