// The cut's costs, read from the request's own bytes: the reader keeps each message's text
// length, and this adds what it leaves out (tool calls, tool definitions, the weight of text
// that is not ASCII).
#include "server/cut_costs.hpp"

#include <algorithm>
#include <initializer_list>
#include <numeric>

#include "json_reader.hpp"

namespace talvorin {

namespace {

std::uint64_t wide_bytes(std::string_view text) {
    return static_cast<std::uint64_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
}

}  // namespace

std::vector<std::string_view> json_members(std::string_view object,
                                           std::initializer_list<std::string_view> keys) {
    std::vector<std::string_view> found;
    json::Reader reader(object);
    if (reader.peek() != '{' || !reader.consume('{', "an object", "expected `{`")) return found;
    reader.object_members([&](const std::string& key) {
        reader.peek();
        const char* start = reader.position();
        if (!reader.skip_value()) return false;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            found.emplace_back(start, static_cast<std::size_t>(reader.position() - start));
        }
        return true;
    });
    return found;
}

namespace {

std::uint64_t weighed_members(std::string_view object,
                              std::initializer_list<std::string_view> keys) {
    std::uint64_t cost = 0;
    for (auto value : json_members(object, keys)) cost += weighed(value);
    return cost;
}

}  // namespace

std::uint64_t CutCosts::total() const {
    return std::accumulate(messages.begin(), messages.end(), fixed);
}

std::uint64_t weighed(std::string_view text) {
    return text.size() + wide_bytes(text);
}

CutCosts cut_costs(const ChatCompletionRequest& request) {
    CutCosts costs;
    costs.messages.reserve(request.messages.size());
    const bool chat = !request.protocol().cut_by_element;
    for (const auto& m : request.messages) {
        // Chat counts a message's text (its content decoded) and its tool calls; the other
        // protocols count the whole element, tool inputs and results included.
        std::uint64_t cost = m.text_length;
        if (chat) {
            cost += wide_bytes(request.bytes(m.content));
            cost += weighed_members(request.bytes(m.element), {"tool_calls", "function_call"});
        } else {
            cost += wide_bytes(request.bytes(m.element));
        }
        costs.messages.push_back(cost);
    }
    std::string_view body = request.body;
    costs.fixed = request.system_bytes + weighed_members(body, {"tools", "functions"});
    // A system prompt outside the list is counted in bytes by the reader; add its other weight.
    if (request.system_bytes > 0) {
        for (auto value : json_members(body, {"system", "instructions"}))
            costs.fixed += wide_bytes(value);
    }
    return costs;
}

}  // namespace talvorin
