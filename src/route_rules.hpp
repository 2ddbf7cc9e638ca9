// Routing rules: an ordered list of conditions on what a request is (its model, client,
// endpoint, tools, tool traffic, media, thinking, size, turns, intent, a header) and the route
// each sends a match to; the first match wins. The built-in list is what the routing
// benchmark chose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin {

enum class RuleRoute : std::uint8_t { Local, Remote, Classify };
std::string_view rule_route_name(RuleRoute route);

// How a request's tool results in its history must look.
enum class ToolResults : std::uint8_t { None, Any, Newest };

// Every condition set must hold; an unset one holds always.
struct RuleConditions {
    std::vector<std::string> models;       // globs on the model the client named
    std::vector<std::string> user_agents;  // globs on the client's user agent
    std::vector<std::string> endpoints;    // endpoint names (chat, messages, count_tokens, …)
    std::optional<bool> tools_declared;    // `tools: declared` (true) or `none` (false)
    // Tool calls or results in the history: `none`, `any`, or the newest element a result.
    std::optional<ToolResults> tool_results;
    std::optional<bool> media;
    std::optional<bool> thinking;
    std::optional<std::uint64_t> max_input_tokens;
    std::optional<std::uint64_t> min_input_tokens;
    std::optional<std::uint32_t> min_user_turns;
    std::optional<std::uint32_t> max_user_turns;
    std::vector<std::string> intents;       // the classifier's verdict is one of these
    std::optional<float> intent_threshold;  // its confidence at least this (else the routing one)
    std::string header_name;                // lower case; empty: no header condition
    std::string header_value = "*";         // a glob on its value

    bool operator==(const RuleConditions&) const = default;
};

struct RouteRule {
    std::string name;
    RuleConditions when;
    RuleRoute route = RuleRoute::Classify;

    bool operator==(const RouteRule&) const = default;
};

// The built-in rules, in order.
std::vector<RouteRule> default_route_rules();

struct RequestSignals;

// What a rule's conditions are tested against, but the classifier's verdict.
struct RuleFacts {
    std::string_view model;
    std::string_view user_agent;
    std::string_view endpoint;  // the endpoint's name
    const RequestSignals& signals;
    std::uint64_t input_tokens = 0;
    std::string_view header;  // the value of the header the conditions name, if sent
};

// Whether every condition but `intents` holds.
bool holds_without_intent(const RuleConditions& when, const RuleFacts& facts);

}  // namespace talvorin
