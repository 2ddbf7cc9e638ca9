// What a request costs the local model's context, in the cut's unit (half a token): the
// conversation's messages with their tool calls and results, and what every prompt carries
// besides them (a system prompt kept outside the list, the tool definitions). ASCII text
// costs half a token a byte, as the cut has always assumed; every byte of other text costs a
// whole token, as a byte-level tokenizer counts it, since a small model's vocabulary may hold
// no piece for a script or an emoji.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace talvorin {

struct CutCosts {
    std::vector<std::uint64_t> messages;  // one per message, in order
    std::uint64_t fixed = 0;              // read with every prompt, whatever the cut keeps
    std::uint64_t total() const;
};

// The values of an object's members named in `keys`, as written.
std::vector<std::string_view> json_members(std::string_view object,
                                           std::initializer_list<std::string_view> keys);

// Bytes of `text` in the cut's unit: ASCII once, other bytes twice.
std::uint64_t weighed(std::string_view text);

CutCosts cut_costs(const ChatCompletionRequest& request);

}  // namespace talvorin
