// The rule list as a file states it.
#include "route_rules_yaml.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "intent.hpp"

namespace talvorin {

namespace {

using yaml::error_at;
using yaml::Result;

// One name or a list of names.
Result read_names(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) {
    // A lone scalar becomes a one-element list, so `model: x` and `model: [x]` give the same
    // condition; whatever `out` held before is replaced.
    if (n.IsScalar()) {
        std::string one;
        if (auto r = yaml::read(n, path, one); !r) return r;
        out = {std::move(one)};
        return {};
    }
    return yaml::read(n, path, out);
}

// Matches a scalar against a fixed table of names and hands back its index rather than the name.
// Callers turn that index into an enum value or a bool, so the order of each table carries
// meaning. When nothing matches, `at` is left as it was and the error lists the accepted names.
template <std::size_t N>
Result read_choice(const YAML::Node& n, const std::string& path,
                   const std::array<std::string_view, N>& names, std::size_t& at) {
    std::string value;
    if (auto r = yaml::read(n, path, value); !r) return r;
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == value) {
            at = i;
            return {};
        }
    }
    return std::unexpected(error_at(
        n, path,
        fmt::format("unknown value `{}`, expected one of {}", value, fmt::join(names, ", "))));
}

// Takes two forms: a mapping with `names` and `threshold`, or the names alone. The short form
// leaves `intent_threshold` unset, so the routing threshold applies.
Result read_intents(const YAML::Node& n, const std::string& path, RuleConditions& c) {
    if (n.IsMap()) {
        for (auto it = n.begin(); it != n.end(); ++it) {
            YAML::Node key = it->first;
            YAML::Node value = it->second;
            std::string k = key.as<std::string>();
            std::string p = yaml::join_path(path, k);
            if (k == "names") {
                if (auto r = read_names(value, p, c.intents); !r) return r;
            } else if (k == "threshold") {
                float t = 0;
                if (auto r = yaml::read(value, p, t); !r) return r;
                // Both ends are allowed: 0.0 and 1.0 pass, 1.5 is refused at the threshold's own
                // node.
                if (t < 0.0f || t > 1.0f) {
                    return std::unexpected(error_at(value, p, "must be between 0.0 and 1.0"));
                }
                c.intent_threshold = t;
            } else {
                return std::unexpected(
                    error_at(key, p, "unknown key, expected names or threshold"));
            }
        }
    } else if (auto r = read_names(n, path, c.intents); !r) {
        return r;
    }
    // Runs after either form has filled the list, so a misspelt intent is refused on load instead
    // of becoming a rule that can't match. The error points at the whole `intent` value and quotes
    // the name.
    for (const auto& name : c.intents) {
        if (!intent_from_name(name)) {
            return std::unexpected(error_at(n, path, fmt::format("unknown intent `{}`", name)));
        }
    }
    return {};
}

// Only `name` is required. Without `value` the field keeps its default glob `*`, so the condition
// then asks just that the header was sent.
Result read_header(const YAML::Node& n, const std::string& path, RuleConditions& c) {
    if (!n.IsMap()) return std::unexpected(error_at(n, path, "expected {name, value}"));
    for (auto it = n.begin(); it != n.end(); ++it) {
        YAML::Node key = it->first;
        YAML::Node value = it->second;
        std::string k = key.as<std::string>();
        std::string p = yaml::join_path(path, k);
        if (k == "name") {
            if (auto r = yaml::read(value, p, c.header_name); !r) return r;
            // `header_name` is kept in lower case, so `X-Team` in the file is stored as `x-team`.
            std::transform(c.header_name.begin(), c.header_name.end(), c.header_name.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        } else if (k == "value") {
            if (auto r = yaml::read(value, p, c.header_value); !r) return r;
        } else {
            return std::unexpected(error_at(key, p, "unknown key, expected name or value"));
        }
    }
    // Checked once the loop is done because the keys may come in any order. An empty `header_name`
    // means "no header condition" to the matcher, so letting it through would silently widen the
    // rule to requests without the header.
    if (c.header_name.empty()) return std::unexpected(error_at(n, path, "a header needs a name"));
    return {};
}

// A plain number sets both bounds: `user_turns: 2` gives min 2 and max 2, and the matcher then
// rejects 1 and 3. A mapping sets only the bounds it names, and the other side stays open.
Result read_turns(const YAML::Node& n, const std::string& path, RuleConditions& c) {
    if (!n.IsMap()) {
        std::uint32_t exactly = 0;
        if (auto r = yaml::read(n, path, exactly); !r) return r;
        c.min_user_turns = c.max_user_turns = exactly;
        return {};
    }
    for (auto it = n.begin(); it != n.end(); ++it) {
        YAML::Node key = it->first;
        std::string k = key.as<std::string>();
        std::string p = yaml::join_path(path, k);
        std::uint32_t v = 0;
        // The key is tested before its value is read, so a misspelt key is reported as unknown and
        // not as a bad number.
        if (k != "min" && k != "max") {
            return std::unexpected(error_at(key, p, "unknown key, expected min or max"));
        }
        if (auto r = yaml::read(it->second, p, v); !r) return r;
        (k == "min" ? c.min_user_turns : c.max_user_turns) = v;
    }
    return {};
}

// Parses into a plain value first, so `out` is set only on success. A written `false` differs from
// an absent key: `media: false` demands a request without media, while leaving it out accepts
// both.
template <class T>
Result read_optional(const YAML::Node& n, const std::string& path, std::optional<T>& out) {
    T v{};
    if (auto r = yaml::read(n, path, v); !r) return r;
    out = v;
    return {};
}

// Sends one key of a `when` mapping to the reader for its type. `key` is passed along with `value`
// so that an unknown condition is reported where its name stands.
Result read_condition(const std::string& k, const YAML::Node& value, const YAML::Node& key,
                      const std::string& p, RuleConditions& c) {
    static constexpr std::array<std::string_view, 2> kTools{"none", "declared"};
    // Must stay in the order of `ToolResults` (None, Any, Newest), since the index is cast
    // straight to it below.
    static constexpr std::array<std::string_view, 3> kResults{"none", "any", "newest"};
    if (k == "model") return read_names(value, p, c.models);
    if (k == "user_agent") return read_names(value, p, c.user_agents);
    if (k == "endpoint") return read_names(value, p, c.endpoints);
    if (k == "tools") {
        std::size_t at = 0;
        if (auto r = read_choice(value, p, kTools, at); !r) return r;
        // Index 1 is `declared`. `none` stores false, which still is a condition: the request must
        // declare no tools.
        c.tools_declared = at == 1;
        return {};
    }
    if (k == "tool_results") {
        std::size_t at = 0;
        if (auto r = read_choice(value, p, kResults, at); !r) return r;
        c.tool_results = static_cast<ToolResults>(at);
        return {};
    }
    if (k == "media") return read_optional(value, p, c.media);
    if (k == "thinking") return read_optional(value, p, c.thinking);
    if (k == "max_input_tokens") return read_optional(value, p, c.max_input_tokens);
    if (k == "min_input_tokens") return read_optional(value, p, c.min_input_tokens);
    if (k == "user_turns") return read_turns(value, p, c);
    if (k == "intent") return read_intents(value, p, c);
    if (k == "header") return read_header(value, p, c);
    return std::unexpected(error_at(
        key, p,
        "unknown condition, expected model, user_agent, endpoint, tools, tool_results, media, "
        "thinking, max_input_tokens, min_input_tokens, user_turns, intent or header"));
}

// A key written twice in one mapping is refused, as everywhere in the file.
Result once(std::vector<std::string>& seen, const std::string& k, const YAML::Node& key,
            const std::string& path) {
    // `seen` belongs to one mapping, so two rules may both have a `name`. Callers ask before
    // reading the value, so a repeated key fails before it can overwrite the first one's result.
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
        return std::unexpected(error_at(key, path, "duplicate key"));
    }
    seen.push_back(k);
    return {};
}

Result read_when(const YAML::Node& n, const std::string& path, RuleConditions& c) {
    // An empty `when:` is accepted and leaves every condition unset, so the rule matches any
    // request, which suits a catch-all at the end of the list.
    if (n.IsNull()) return {};
    if (!n.IsMap()) return std::unexpected(error_at(n, path, "invalid type: expected a mapping"));
    std::vector<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
        YAML::Node key = it->first;
        YAML::Node value = it->second;
        std::string k = key.as<std::string>();
        if (auto r = once(seen, k, key, yaml::join_path(path, k)); !r) return r;
        if (auto r = read_condition(k, value, key, yaml::join_path(path, k), c); !r) return r;
    }
    return {};
}

Result read_rule(const YAML::Node& n, const std::string& path, RouteRule& rule) {
    // Same order as `RuleRoute` (Local, Remote, Classify); `route: remote` is index 1 and is cast
    // to `Remote`.
    static constexpr std::array<std::string_view, 3> kRoutes{"local", "remote", "classify"};
    if (!n.IsMap()) return std::unexpected(error_at(n, path, "invalid type: expected a rule"));
    // `rule.route` already defaults to `Classify`, so the value alone can't show whether the file
    // gave a route; this flag does.
    bool has_route = false;
    std::vector<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
        YAML::Node key = it->first;
        YAML::Node value = it->second;
        std::string k = key.as<std::string>();
        std::string p = yaml::join_path(path, k);
        if (auto r = once(seen, k, key, p); !r) return r;
        if (k == "name") {
            if (auto r = yaml::read(value, p, rule.name); !r) return r;
        } else if (k == "when") {
            if (auto r = read_when(value, p, rule.when); !r) return r;
        } else if (k == "route") {
            std::size_t at = 0;
            if (auto r = read_choice(value, p, kRoutes, at); !r) return r;
            rule.route = static_cast<RuleRoute>(at);
            has_route = true;
        } else {
            return std::unexpected(error_at(key, p, "unknown key, expected name, when or route"));
        }
    }
    if (rule.name.empty()) return std::unexpected(error_at(n, path, "a rule needs a name"));
    if (!has_route) return std::unexpected(error_at(n, path, "a rule needs a route"));
    return {};
}

}  // namespace

// A null node clears the list, leaving no rules at all. Otherwise the order of the sequence is
// kept, because the first matching rule wins.
Result read_route_rules(const YAML::Node& node, const std::string& path,
                        std::vector<RouteRule>& out) {
    if (node.IsNull()) {
        out.clear();
        return {};
    }
    if (!node.IsSequence()) {
        return std::unexpected(error_at(node, path, "invalid type: expected a sequence"));
    }
    // Rules gather in a local list that replaces `out` only after the last one has been read, so
    // an error in any rule leaves the caller's list untouched.
    std::vector<RouteRule> rules;
    for (std::size_t i = 0; i < node.size(); ++i) {
        RouteRule rule;
        // The index goes into the error path, counted from zero: under `rules`, the third entry is
        // `rules[2]`.
        if (auto r = read_rule(node[i], fmt::format("{}[{}]", path, i), rule); !r) return r;
        rules.push_back(std::move(rule));
    }
    out = std::move(rules);
    return {};
}

}  // namespace talvorin
