// `--explain`: what routing makes of one request body, read as the intake reads it and
// planned as a request without headers would be, without touching the network.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config.hpp"
#include "protocols/protocol.hpp"

namespace talvorin {

// The request's signals, the rule that held and the route, one item a line; or the intake's
// refusal of the body.
std::expected<std::string, std::string> explain_request(const Config& config,
                                                        const EndpointInfo& endpoint,
                                                        std::string body);

// `--explain FILE`: the body read from `path` and explained on standard output; 0, 1 for a
// body the intake refuses or a file that cannot be read (said on standard error), 2 for an
// unknown endpoint name.
int explain_file(const Config& config, const std::string& path, std::string_view endpoint);

}  // namespace talvorin
