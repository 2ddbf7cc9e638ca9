// The routing decision as a table: every route and fallback, decided without a socket.
#include <gtest/gtest.h>

#include "request_reader.hpp"
#include "server/routing.hpp"

namespace talvorin {
namespace {

// A configuration with a small local budget (max_context 400: 600 bytes, 200 per message),
// one keyed upstream and a default one.
Config routing_config(std::vector<std::string> intents = {"SHELL", "META"},
                      float threshold = 0.8f) {
    Config c;
    c.server.upstream_url = "http://remote/v1";
    c.llm.endpoint = "http://local/v1/chat/completions";
    c.llm.model = "local-m";
    c.llm.max_context = 400;
    c.routing.fast_local_intents = std::move(intents);
    c.routing.confidence_threshold = threshold;
    c.upstreams.push_back({"keyed", "http://keyed/api", "sk-up", "ua/1", {"keyed-model"}});
    return c;
}

ChatCompletionRequest request(const std::string& model, const std::string& messages,
                              const std::string& extra = "") {
    auto r = decode_request(R"({"model":")" + model + R"(","messages":)" + messages + extra + "}");
    EXPECT_TRUE(r) << messages;
    return r ? std::move(*r) : ChatCompletionRequest{};
}

// "local" or "remote" or "fallback" followed by where it goes and what body edits it makes.
std::string describe(const Attempt& a) {
    std::string s = a.kind == AttemptKind::Local    ? "local"
                    : a.kind == AttemptKind::Remote ? "remote"
                                                    : "fallback";
    s += " " + a.url;
    if (a.edits.model) s += " model=" + std::string(*a.edits.model);
    if (a.edits.messages) {
        s += " keep=";
        for (auto i : *a.edits.messages) s += std::to_string(i);
    }
    if (a.edits.request_usage) s += " +usage";
    return s;
}

std::string describe(const RoutePlan& p) {
    std::string s = describe(p.primary);
    for (const auto& f : p.fallbacks) {
        s += f.on == FallbackOn::LocalFailure ? " | unreachable: " : " | overflow: ";
        s += describe(f.attempt);
    }
    return s;
}

TEST(RoutePlan, EveryRouteAndFallback) {
    const std::string big(700, 'z');
    const std::string shell = R"({"role":"user","content":"list the files"})";
    struct Case {
        const char* name;
        Config config;
        std::string model;
        std::string messages;
        RelayMode mode;
        std::string plan;
        std::string line;  // the decision's line, if any
    };
    const Case cases[] = {
        {"remote by default", routing_config(), "gpt-x", R"([{"role":"user","content":"hello"}])",
         RelayMode::Buffered, "remote http://remote/v1/chat/completions", ""},
        {"keyed upstream", routing_config(), "keyed-model",
         R"([{"role":"user","content":"hello"}])", RelayMode::Buffered,
         "remote http://keyed/api/chat/completions", ""},
        {"explicit local, buffered: no fallback", routing_config(), "local-m", "[" + shell + "]",
         RelayMode::Buffered, "local http://local/v1/chat/completions", ""},
        {"explicit local, streamed: fallbacks A and B with the client's request", routing_config(),
         "local-m", "[" + shell + "]", RelayMode::Streamed,
         "local http://local/v1/chat/completions +usage | unreachable: fallback "
         "http://remote/v1/chat/completions +usage | overflow: fallback "
         "http://remote/v1/chat/completions +usage",
         ""},
        {"fast local, buffered: cut, falls back to the upstream", routing_config(), "gpt-x",
         R"([{"role":"system","content":"s"},{"role":"user","content":")" + big + R"("},)" + shell +
             "]",
         RelayMode::Buffered,
         "local http://local/v1/chat/completions model=local-m keep=02 | unreachable: remote "
         "http://remote/v1/chat/completions",
         "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 2/3"},
        {"fast local, streamed", routing_config(), "gpt-x", "[" + shell + "]", RelayMode::Streamed,
         "local http://local/v1/chat/completions model=local-m keep=0 +usage | unreachable: "
         "fallback "
         "http://remote/v1/chat/completions +usage | overflow: fallback "
         "http://remote/v1/chat/completions +usage",
         "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1"},
        {"nothing fits: remote", routing_config(), "gpt-x",
         R"([{"role":"user","content":"list the files )" + big + R"("}])", RelayMode::Buffered,
         "remote http://remote/v1/chat/completions",
         "Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, "
         "falling back"},
        {"a cut without the user's turn: remote", routing_config(), "gpt-x",
         R"([{"role":"user","content":"list the files )" + big +
             R"("},{"role":"system","content":"s"}])",
         RelayMode::Streamed, "remote http://remote/v1/chat/completions +usage",
         "Fast routing: intent=SHELL conf=0.80 — all 2 messages exceed local budget, falling back "
         "to remote"},
        {"never a user turn, UNKNOWN listed: local with the system messages",
         routing_config({"UNKNOWN"}, 0.3f), "gpt-x",
         R"([{"role":"system","content":"s"},{"role":"assistant","content":"a"}])",
         RelayMode::Buffered,
         "local http://local/v1/chat/completions model=local-m keep=0 | unreachable: remote "
         "http://remote/v1/chat/completions",
         "Fast routing (non-stream): intent=UNKNOWN conf=0.30 → local LLM, messages 1/2"},
        {"never a user turn and nothing to keep: remote", routing_config({"UNKNOWN"}, 0.3f),
         "gpt-x", R"([{"role":"assistant","content":"a"}])", RelayMode::Streamed,
         "remote http://remote/v1/chat/completions +usage",
         "Fast routing: intent=UNKNOWN conf=0.30 — all 1 messages exceed local budget, falling "
         "back to remote"},
        {"below the threshold: remote", routing_config({"SHELL"}, 0.9f), "gpt-x", "[" + shell + "]",
         RelayMode::Buffered, "remote http://remote/v1/chat/completions", ""},
        {"bypass: straight to the upstream", routing_config(), "local-m", "[" + shell + "]",
         RelayMode::Bypass, "remote http://remote/v1/chat/completions", ""},
    };
    for (const auto& c : cases) {
        auto r = request(c.model, c.messages);
        auto plan = plan_route(c.config, r, ClientContext{{}, {}, ""}, c.mode);
        EXPECT_EQ(describe(plan), c.plan) << c.name;
        if (c.line.empty()) {
            EXPECT_TRUE(plan.lines.empty()) << c.name;
        } else {
            ASSERT_EQ(plan.lines.size(), 1u) << c.name;
            EXPECT_EQ(plan.lines[0], c.line) << c.name;
        }
    }
}

// What each attempt carries: credentials by the upstream's rule, the client's headers only
// upstream, the query everywhere, and whether the stream's usage is the proxy's to hide.
TEST(RoutePlan, HeadersQueryAndUsage) {
    auto config = routing_config();
    net::Headers headers{{"authorization", "Bearer client"},
                         {"x-api-key", "k"},
                         {"openai-organization", "org"},
                         {"connection", "x-hop"},
                         {"x-hop", "1"},
                         {"cookie", "c"},
                         {"x-talvorin-bypass", "true"}};
    auto client = client_context(headers, "/v1/chat/completions?api-version=1", {});
    auto remote = plan_route(config, request("gpt-x", "[]"), client, RelayMode::Streamed);
    EXPECT_EQ(remote.primary.url, "http://remote/v1/chat/completions?api-version=1");
    EXPECT_EQ(remote.primary.auth_source, "client-passthrough");
    std::string names;
    for (const auto& h : remote.primary.headers) names += h.name + "=" + h.value + " ";
    EXPECT_EQ(names, "authorization=Bearer client x-api-key=k openai-organization=org ");
    EXPECT_TRUE(remote.hide_usage);

    auto keyed = plan_route(
        config, request("keyed-model", "[]", R"(,"stream_options":{"include_usage":false})"),
        client, RelayMode::Streamed);
    names.clear();
    for (const auto& h : keyed.primary.headers) names += h.name + "=" + h.value + " ";
    EXPECT_EQ(names, "authorization=Bearer sk-up user-agent=ua/1 openai-organization=org ");
    EXPECT_EQ(keyed.primary.auth_source, "upstream-config");
    EXPECT_FALSE(keyed.hide_usage);

    auto local = plan_route(config, request("local-m", "[]"), client, RelayMode::Buffered);
    EXPECT_EQ(local.primary.url, "http://local/v1/chat/completions?api-version=1");
    EXPECT_TRUE(local.primary.headers.empty());
    EXPECT_EQ(local.primary.failure, "Failed to call local LLM: ");
}

}  // namespace
}  // namespace talvorin
