// Routing rules as tables: which rule holds for which request shape, the built-in list, and
// the refusals of a rule list the proxy cannot read.
#include <gtest/gtest.h>

#include "protocols/reader.hpp"
#include "server/routing.hpp"

namespace talvorin {
namespace {

Config with_rules(const std::string& rules_yaml) {
    auto c = Config::from_yaml(
        "server:\n  upstream_url: http://remote/v1\nllm:\n  endpoint: "
        "http://local/v1/chat/completions\n  model: local-m\n  max_context: 32768\n"
        "upstreams:\n  - {name: anth, url: http://anth/v1, protocols: [messages]}\n"
        "routing:\n" +
        rules_yaml);
    EXPECT_TRUE(c) << c.error().display();
    return c ? std::move(*c) : Config{};
}

struct Outcome {
    std::string rule;
    bool local;
};

Outcome route(const Config& config, const std::string& body, Endpoint endpoint = Endpoint::Chat,
              const net::Headers& headers = {}) {
    auto r = decode_request(body, endpoint);
    EXPECT_TRUE(r) << body;
    if (!r) return {};
    PlanInputs inputs;
    inputs.headers = &headers;
    auto plan = plan_route(config, *r, ClientContext{}, RelayMode::Buffered, inputs);
    return {std::string(plan.rule), plan.local()};
}

const std::string kToolLoop =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files"},)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
    R"({"role":"tool","tool_call_id":"c","content":"a.txt"}]})";
const std::string kShell =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files"}]})";
const std::string kQuestion =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"what is the capital of France?"}]})";
const std::string kChatTurns =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},{"role":"user","content":"and then?"}]})";
const std::string kImage =
    R"({"model":"gpt-x","messages":[{"role":"user","content":[{"type":"text","text":"list the files"},{"type":"image_url","image_url":{"url":"data:x"}}]}]})";
const std::string kThinking =
    R"({"model":"claude-x","max_tokens":9,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[{"role":"user","content":"list the files"}]})";
const std::string kToolResultTurn =
    R"({"model":"claude-x","messages":[{"role":"user","content":"list the files"},{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"ls","input":{}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"a"},{"type":"text","text":"<system-reminder>go on</system-reminder>"}]}]})";

// The built-in rules, one request shape each; what holds none goes to the classifier.
TEST(RouteRules, BuiltInRulesByRequestShape) {
    Config config;
    config.server.upstream_url = "http://remote/v1";
    config.llm.endpoint = "http://local/v1/chat/completions";
    config.llm.model = "local-m";
    config.llm.max_context = 32768;
    config.upstreams.push_back({"anth", "http://anth/v1", std::nullopt, std::nullopt, {}});
    config.upstreams.back().protocols = {"messages"};
    const std::string document = R"({"model":"gpt-x","messages":[{"role":"system","content":")" +
                                 std::string(4500, 'd') +
                                 R"("},{"role":"user","content":"summarise the meeting"}]})";
    const std::string task =
        R"({"model":"gpt-x","messages":[{"role":"user","content":"fix the failing test: )" +
        std::string(4500, 'c') + R"("}]})";
    struct Case {
        const char* name;
        std::string body;
        Endpoint endpoint;
        Outcome expected;
    };
    const Case cases[] = {
        {"a tool loop goes remote", kToolLoop, Endpoint::Chat, {"tool-loop", false}},
        {"declared tools go remote",
         R"({"model":"gpt-x","tools":[{"type":"function","function":{"name":"ls"}}],"messages":[{"role":"user","content":"list the files"}]})",
         Endpoint::Chat,
         {"tools", false}},
        {"an image goes remote", kImage, Endpoint::Chat, {"media", false}},
        {"thinking goes remote", kThinking, Endpoint::Messages, {"thinking", false}},
        {"a Messages tool result turn goes remote",
         kToolResultTurn,
         Endpoint::Messages,
         {"tool-loop", false}},
        {"a conversation goes local", kChatTurns, Endpoint::Chat, {"conversation", true}},
        {"a long coding task goes remote", task, Endpoint::Chat, {"coding-task", false}},
        {"a long document with a question goes local",
         document,
         Endpoint::Chat,
         {"document", true}},
        {"a short shell question: the classifier, local",
         kShell,
         Endpoint::Chat,
         {"default", true}},
        {"a short other question: the classifier, remote",
         kQuestion,
         Endpoint::Chat,
         {"default", false}},
    };
    for (const auto& c : cases) {
        auto got = route(config, c.body, c.endpoint);
        EXPECT_EQ(got.rule, c.expected.rule) << c.name;
        EXPECT_EQ(got.local, c.expected.local) << c.name;
    }
}

// Each condition alone, and the first rule that holds wins.
TEST(RouteRules, EachConditionAndFirstMatch) {
    struct Case {
        const char* name;
        std::string rules;
        std::string body;
        Endpoint endpoint;
        net::Headers headers;
        Outcome expected;
    };
    const Case cases[] = {
        {"model glob",
         "  rules:\n    - {name: r, when: {model: 'gpt-*'}, route: local}\n",
         kQuestion,
         Endpoint::Chat,
         {},
         {"r", true}},
        {"model glob that misses",
         "  rules:\n    - {name: r, when: {model: 'claude-*'}, route: local}\n",
         kQuestion,
         Endpoint::Chat,
         {},
         {"default", false}},
        {"user agent",
         "  rules:\n    - {name: r, when: {user_agent: 'codex*'}, route: local}\n",
         kQuestion,
         Endpoint::Chat,
         {{"user-agent", "codex_cli/1.0"}},
         {"r", true}},
        {"endpoint",
         "  rules:\n    - {name: r, when: {endpoint: [embeddings]}, route: local}\n",
         R"({"model":"e","input":"x"})",
         Endpoint::Embeddings,
         {},
         {"r", true}},
        {"tools none",
         "  rules:\n    - {name: r, when: {tools: none}, route: local}\n",
         kQuestion,
         Endpoint::Chat,
         {},
         {"r", true}},
        {"tool results newest",
         "  rules:\n    - {name: r, when: {tool_results: newest}, route: remote}\n",
         kToolLoop,
         Endpoint::Chat,
         {},
         {"r", false}},
        {"tool results none misses a loop",
         "  rules:\n    - {name: r, when: {tool_results: none}, route: local}\n",
         kToolLoop,
         Endpoint::Chat,
         {},
         {"default", true}},
        {"max input tokens",
         "  rules:\n    - {name: r, when: {max_input_tokens: 10}, route: local}\n",
         kQuestion,
         Endpoint::Chat,
         {},
         {"default", false}},
        {"min input tokens",
         "  rules:\n    - {name: r, when: {min_input_tokens: 10}, route: local}\n",
         kQuestion,
         Endpoint::Chat,
         {},
         {"r", true}},
        {"user turns exactly",
         "  rules:\n    - {name: r, when: {user_turns: 2}, route: local}\n",
         kChatTurns,
         Endpoint::Chat,
         {},
         {"r", true}},
        {"intent with its threshold",
         "  rules:\n    - {name: r, when: {intent: {names: [SHELL], threshold: 0.5}}, route: "
         "remote}\n",
         kShell,
         Endpoint::Chat,
         {},
         {"r", false}},
        {"intent below the routing threshold",
         "  confidence_threshold: 0.95\n  rules:\n    - {name: r, when: {intent: [SHELL]}, route: "
         "remote}\n",
         kShell,
         Endpoint::Chat,
         {},
         {"default", false}},
        {"header",
         "  rules:\n    - {name: r, when: {header: {name: X-Team, value: 'core*'}}, route: "
         "local}\n",
         kQuestion,
         Endpoint::Chat,
         {{"x-team", "core-infra"}},
         {"r", true}},
        {"header not sent",
         "  rules:\n    - {name: r, when: {header: {name: x-team}}, route: local}\n",
         kQuestion,
         Endpoint::Chat,
         {},
         {"default", false}},
        {"first match wins",
         "  rules:\n    - {name: a, when: {tools: none}, route: remote}\n    - {name: b, route: "
         "local}\n",
         kQuestion,
         Endpoint::Chat,
         {},
         {"a", false}},
        {"a rule without conditions holds always",
         "  rules:\n    - {name: all, route: local}\n",
         kToolLoop,
         Endpoint::Chat,
         {},
         {"all", true}},
        {"classify",
         "  rules:\n    - {name: c, route: classify}\n",
         kShell,
         Endpoint::Chat,
         {},
         {"c", true}},
        {"no rules: the classifier",
         "  rules: []\n",
         kToolLoop,
         Endpoint::Chat,
         {},
         {"default", true}},
    };
    for (const auto& c : cases) {
        auto config = with_rules(c.rules);
        auto got = route(config, c.body, c.endpoint, c.headers);
        EXPECT_EQ(got.rule, c.expected.rule) << c.name;
        EXPECT_EQ(got.local, c.expected.local) << c.name;
    }
}

// The client's overrides and the configured local models come before every rule.
TEST(RouteRules, OverridesComeFirst) {
    auto config =
        with_rules("  local_models: [small-*]\n  rules:\n    - {name: none, route: remote}\n");
    auto r = decode_request(kQuestion, Endpoint::Chat);
    ClientContext local;
    local.route = RouteChoice::Local;
    EXPECT_EQ(plan_route(config, *r, local, RelayMode::Buffered).rule, "override");
    ClientContext remote;
    remote.route = RouteChoice::Remote;
    EXPECT_EQ(plan_route(config, *r, remote, RelayMode::Buffered).rule, "override");
    EXPECT_EQ(plan_route(config, *r, {}, RelayMode::Bypass).rule, "bypass");
    auto small = decode_request(R"({"model":"small-1","messages":[]})", Endpoint::Chat);
    EXPECT_EQ(plan_route(config, *small, {}, RelayMode::Buffered).rule, "local_models");
    PlanInputs sticky;
    sticky.affinity_remote = true;
    auto plan = plan_route(config, *r, {}, RelayMode::Buffered, sticky);
    EXPECT_EQ(plan.rule, "affinity");
    EXPECT_FALSE(plan.local());
    // A rule that sends remote marks the conversation; the classifier's verdict does not.
    EXPECT_TRUE(plan_route(config, *r, {}, RelayMode::Buffered).sticky);
    auto none = with_rules("  rules: []\n");
    EXPECT_FALSE(plan_route(none, *r, {}, RelayMode::Buffered).sticky);
}

// A rule list the proxy cannot read is refused with its place in the file.
TEST(RouteRules, RefusalsNameTheLine) {
    struct Case {
        std::string rules;
        std::string message;
    };
    const Case cases[] = {
        {"  rules:\n    - {name: r, when: {colour: red}, route: local}\n",
         "routing.rules[0].when.colour: unknown condition"},
        {"  rules:\n    - {name: r, when: {tools: some}, route: local}\n",
         "routing.rules[0].when.tools: unknown value `some`"},
        {"  rules:\n    - {name: r, when: {tool_results: all}, route: local}\n",
         "unknown value `all`, expected one of none, any, newest"},
        {"  rules:\n    - {name: r, route: somewhere}\n", "routing.rules[0].route: unknown value"},
        {"  rules:\n    - {when: {media: true}, route: local}\n", "a rule needs a name"},
        {"  rules:\n    - {name: r}\n", "a rule needs a route"},
        {"  rules:\n    - {name: r, when: {intent: [SHOUT]}, route: local}\n",
         "unknown intent `SHOUT`"},
        {"  rules:\n    - {name: r, when: {media: yes please}, route: local}\n",
         "routing.rules[0].when.media"},
        {"  rules:\n    - {name: r, route: local, route: remote}\n", "duplicate key"},
        {"  rules:\n    - {name: r, when: {user_turns: {least: 2}}, route: local}\n",
         "expected min or max"},
        {"  rules: {name: r}\n", "routing.rules: invalid type: expected a sequence"},
    };
    for (const auto& c : cases) {
        auto loaded = Config::from_yaml("routing:\n" + c.rules);
        ASSERT_FALSE(loaded) << c.rules;
        auto text = loaded.error().display();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        const bool whole_list = c.rules.starts_with("  rules: {");
        EXPECT_NE(text.find(whole_list ? "at line 2" : "at line 3"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace talvorin
