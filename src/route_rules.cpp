// The built-in routing rules. Measured on labelled coding-agent, RAG and summarisation steps:
// a step that carries tool traffic is where a small model trails most (over half of them need
// the top tier) and one under-routed step fails the whole task, so tool loops go remote; a
// conversation without tools, or a long document with a question, is what a small model reads
// well; a long request naming coding work is an agent's task statement.
#include "route_rules.hpp"

#include <algorithm>

#include "config.hpp"
#include "types.hpp"

namespace talvorin {

namespace {

bool any_glob(const std::vector<std::string>& globs, std::string_view value) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string& g) { return glob_match(g, value); });
}

bool holds_tool_results(ToolResults wanted, const RequestSignals& s) {
    const bool traffic = s.tool_calls > 0 || s.tool_results > 0;
    switch (wanted) {
        case ToolResults::None: return !traffic;
        case ToolResults::Any: return traffic;
        case ToolResults::Newest: return s.newest_tool_result;
    }
    return false;
}

}  // namespace

bool holds_without_intent(const RuleConditions& w, const RuleFacts& f) {
    const RequestSignals& s = f.signals;
    if (!w.models.empty() && !any_glob(w.models, f.model)) return false;
    if (!w.user_agents.empty() && !any_glob(w.user_agents, f.user_agent)) return false;
    if (!w.endpoints.empty() &&
        std::find(w.endpoints.begin(), w.endpoints.end(), f.endpoint) == w.endpoints.end()) {
        return false;
    }
    if (w.tools_declared && *w.tools_declared != (s.tools_declared > 0)) return false;
    if (w.tool_results && !holds_tool_results(*w.tool_results, s)) return false;
    if (w.media && *w.media != s.media) return false;
    if (w.thinking && *w.thinking != s.thinking) return false;
    if (w.max_input_tokens && f.input_tokens > *w.max_input_tokens) return false;
    if (w.min_input_tokens && f.input_tokens < *w.min_input_tokens) return false;
    if (w.min_user_turns && s.user_turns < *w.min_user_turns) return false;
    if (w.max_user_turns && s.user_turns > *w.max_user_turns) return false;
    if (!w.header_name.empty() &&
        (f.header.data() == nullptr || !glob_match(w.header_value, f.header))) {
        return false;
    }
    return true;
}

std::string_view rule_route_name(RuleRoute route) {
    switch (route) {
        case RuleRoute::Local: return "local";
        case RuleRoute::Remote: return "remote";
        case RuleRoute::Classify: return "classify";
    }
    return "classify";
}

std::vector<RouteRule> default_route_rules() {
    std::vector<RouteRule> rules(7);
    rules[0].name = "thinking";
    rules[0].when.thinking = true;
    rules[0].route = RuleRoute::Remote;
    rules[1].name = "media";
    rules[1].when.media = true;
    rules[1].route = RuleRoute::Remote;
    rules[2].name = "tools";
    rules[2].when.tools_declared = true;
    rules[2].route = RuleRoute::Remote;
    rules[3].name = "tool-loop";
    rules[3].when.tool_results = ToolResults::Any;
    rules[3].route = RuleRoute::Remote;
    rules[4].name = "conversation";
    rules[4].when.min_user_turns = 2;
    rules[4].route = RuleRoute::Local;
    rules[5].name = "coding-task";
    rules[5].when.intents = {"SHELL", "SIMPLE_CODE", "DEBUG"};
    rules[5].when.intent_threshold = 0.0f;
    rules[5].when.min_input_tokens = 1000;
    rules[5].route = RuleRoute::Remote;
    rules[6].name = "document";
    rules[6].when.min_input_tokens = 1000;
    rules[6].route = RuleRoute::Local;
    return rules;
}

}  // namespace talvorin
