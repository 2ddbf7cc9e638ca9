// Token usage as replies report it: the non-negative integer counts of a `usage` object.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace talvorin {

using TokenCounts = std::pair<std::uint64_t, std::uint64_t>;  // prompt, completion

// `key` of a usage object when it is a non-negative integer.
std::optional<std::uint64_t> token_count(const boost::json::object& usage, std::string_view key);

// A whole reply body's usage: "prompt_tokens" and "completion_tokens" under "usage" when the
// body is JSON, each 0 unless a non-negative integer; empty when the body is not JSON. With
// `input_output_names` the figures are "input_tokens" and "output_tokens" as Messages and
// Responses name them (Messages adds its cache-creation and cache-read input).
std::optional<TokenCounts> usage_from_reply(std::string_view body, bool input_output_names);

// The same reading over a body that arrives in pieces, without holding it: each piece is
// validated and scanned as it comes, in memory that does not grow with the body.
class UsageScanner {
public:
    // `input_output_names`: the figures are "input_tokens" (plus Messages' cache-creation and
    // cache-read input) and "output_tokens", as Messages and Responses name them.
    explicit UsageScanner(bool input_output_names = false);
    ~UsageScanner();
    UsageScanner(UsageScanner&&) noexcept;
    UsageScanner& operator=(UsageScanner&&) noexcept;

    void feed(std::string_view piece);
    // After the last piece: what `usage_from_reply` gives for the whole body.
    std::optional<TokenCounts> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvorin
