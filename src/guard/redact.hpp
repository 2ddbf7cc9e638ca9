// Redaction of a request body: each finding whose rule redacts is replaced by the
// placeholder of its secret (the secret read with its JSON escapes undone, so an escaped and
// a plain copy of one key get one placeholder).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "guard/scanner.hpp"
#include "guard/vault.hpp"

namespace talvorin::guard {

struct Redacted {
    std::string body;
    std::size_t count = 0;  // secrets replaced
};

Redacted redact(std::string_view body, std::span<const Finding> findings, const Scanner& scanner,
                Vault& vault);

}  // namespace talvorin::guard
