// `--check`'s question to the local server, when a setting depends on what it says: its
// context and slots for the `auto` settings, and whether its /tokenize counts.
#pragma once

#include <optional>
#include <string>

#include "config.hpp"

namespace talvorin {

// The lines to print, or none when no setting asks the server (`max_context` and
// `max_in_flight` given as numbers, `tokenizer` not `server`). Each question is bounded by the
// local server's connect limit.
std::optional<std::string> check_local_server(const Config& config);

}  // namespace talvorin
