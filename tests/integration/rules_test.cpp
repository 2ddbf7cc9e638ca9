// Routing rules through the real proxy: which fake answers each built-in rule's request shape,
// the rule named in the reply and the log, a conversation kept remote once a rule sent it
// there, the decisions in /metrics, and --explain.
#include <gtest/gtest.h>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

// Sends request bodies of different shapes through a running proxy and checks which of two fake
// servers received each one and which rule the reply names. The fixture points the proxy's local
// endpoint at one fake and its upstreams at the other, then compares request counts taken before
// and after a call. The counts must be taken before sending, because the fakes accumulate requests
// for the whole test. The last test starts no fake: it runs the binary once per body file and
// reads its exit code and printed text.
const std::string kSystem = R"({"role":"system","content":"You are a helpful assistant."})";

// Splices extra in front of the messages field, so a non-empty extra must end with its own comma,
// as the tools case below does. With the default empty extra the result is
// {"model":"gpt-x","messages":[...]}.
std::string chat_body(const std::string& messages, const std::string& extra = "") {
    return R"({"model":"gpt-x",)" + extra + R"("messages":[)" + messages + "]}";
}

class Rules : public ProxyTest {
protected:
    // The routing text is appended at the very end of the configuration, so it has to be a
    // complete top-level YAML block ending in a newline. Fakes get their replies here too; a test
    // that wants other replies must set them after this call.
    void start_with(const std::string& routing = "") {
        // Both the default upstream and the messages-only upstream point at remote_, so a request
        // over either protocol counts as remote.
        start("  upstream_url: \"" + remote_.url("/v1") + "\"\nllm:\n  endpoint: \"" +
              local_.url("/v1/chat/completions") +
              "\"\n  model: local-m\n  max_context: 32768\nupstreams:\n  - {name: anth, url: \"" +
              remote_.url("/v1") + "\", protocols: [messages]}\n" + routing);
        local_.reply(Reply::completion("local", 1, 1));
        remote_.reply(Reply::completion("remote", 1, 1));
    }
    // Sends `body` and says who answered: "local", "remote" or what went wrong.
    std::string who(const HttpReply& r, std::size_t local_before, std::size_t remote_before) {
        if (r.status != 200) return "status " + std::to_string(r.status);
        bool l = local_.requests().size() == local_before + 1;
        bool m = remote_.received().size() == remote_before + 1;
        if (l == m) return "both or neither";
        // The reply header has to agree with what the fakes saw. The check is non-fatal, so the
        // caller still gets the observed side to compare.
        EXPECT_EQ(r.header("x-talvorin-routed-to"), l ? "local" : "remote");
        return l ? "local" : "remote";
    }
    FakeModelServer local_;
    FakeModelServer remote_;
};

// Each built-in rule's request shape reaches the fake it names, and the reply says which
// rule decided.
TEST_F(Rules, BuiltInRulesThroughTheProxy) {
    start_with();
    // The newest message is a tool result, not a user turn; the earlier call and its result share
    // the id "c".
    const std::string loop =
        R"({"role":"user","content":"list the files"},)"
        R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
        R"({"role":"tool","tool_call_id":"c","content":"a.txt"})";
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string answered_by;
        std::string rule;
    };
    // Three cases reuse the text "list the files" as their only user message: plain it is answered
    // locally, while declared tools or a thinking block turn it remote. The differing field alone
    // therefore explains the change of route.
    const Case cases[] = {
        {"a tool loop", "/v1/chat/completions", chat_body(loop), "remote", "tool-loop"},
        {"declared tools", "/v1/chat/completions",
         chat_body(R"({"role":"user","content":"list the files"})",
                   R"("tools":[{"type":"function","function":{"name":"ls"}}],)"),
         "remote", "tools"},
        {"a conversation", "/v1/chat/completions",
         chat_body(
             kSystem +
             R"(,{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},{"role":"user","content":"tell me more"})"),
         "local", "conversation"},
        {"a document and its question", "/v1/chat/completions",
         chat_body(R"({"role":"user","content":")" + std::string(4500, 'w') +
                   R"( what was decided?"})"),
         "local", "document"},
        {"thinking over Messages", "/v1/messages",
         R"({"model":"claude-x","max_tokens":9,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[{"role":"user","content":"list the files"}]})",
         "remote", "thinking"},
        {"no rule: the classifier", "/v1/chat/completions",
         chat_body(R"({"role":"user","content":"list the files"})"), "local", "default"},
    };
    for (const auto& c : cases) {
        auto lb = local_.requests().size(), rb = remote_.received().size();
        // Each case authenticates as a different client. Several share the first user turn "list
        // the files", so under one key the remote decision of the tool loop would hold for later
        // cases and they would report affinity instead of their own rule.
        auto r = post(c.path, c.body, {"Authorization: Bearer k-" + std::string(c.name)});
        EXPECT_EQ(who(r, lb, rb), c.answered_by) << c.name;
        EXPECT_EQ(r.header("x-talvorin-route-rule"), c.rule) << c.name;
        // The log grows across the loop, but the six rule names differ and none is a prefix of
        // another, so the line of an earlier case cannot satisfy a later one.
        EXPECT_TRUE(logged(", rule=" + c.rule)) << c.name;
    }
    // Read after the loop, when each rule has decided exactly one request. Another case with the
    // same rule would change the expected 1.
    auto metrics = get(url("/metrics")).body;
    EXPECT_NE(metrics.find(R"(talvorin_route_decisions_total{rule="tool-loop",route="remote"} 1)"),
              std::string::npos)
        << metrics;
    EXPECT_NE(
        metrics.find(R"(talvorin_route_decisions_total{rule="conversation",route="local"} 1)"),
        std::string::npos);
}

// Once a rule sent a conversation remote, its later requests stay remote even when their
// shape would go local; another conversation (another first turn, or another client) does
// not, and with affinity off none does.
TEST_F(Rules, ConversationAffinity) {
    start_with();
    const std::string task = R"({"role":"user","content":"add a --verbose flag"})";
    // This body and chat_turns share the system message and first user turn, which makes them one
    // conversation; only what follows differs.
    const std::string tool_turn = chat_body(
        kSystem + "," + task +
        R"(,{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"main.c"})");
    const std::string chat_turns = chat_body(
        kSystem + "," + task +
        R"(,{"role":"assistant","content":"done"},{"role":"user","content":"thanks, and the docs?"})");
    // Same shape and system message as chat_turns but another first user turn, so a different
    // route can only come from the conversation's identity.
    const std::string other = chat_body(
        kSystem +
        R"(,{"role":"user","content":"a different task"},{"role":"assistant","content":"ok"},{"role":"user","content":"go on"})");
    const std::vector<std::string> me{"Authorization: Bearer alice"};
    auto send = [&](const std::string& body, const std::vector<std::string>& headers) {
        auto lb = local_.requests().size(), rb = remote_.received().size();
        auto r = chat(body, headers);
        return std::make_pair(who(r, lb, rb), r.header("x-talvorin-route-rule"));
    };
    // This must go first: it is the request that marks the conversation as remote. Sent before it,
    // chat_turns would match the conversation rule and go local.
    EXPECT_EQ(send(tool_turn, me), std::make_pair(std::string("remote"), std::string("tool-loop")));
    EXPECT_EQ(send(chat_turns, me), std::make_pair(std::string("remote"), std::string("affinity")));
    // The repeat shows that a request decided by affinity leaves the conversation remote.
    EXPECT_EQ(send(chat_turns, me), std::make_pair(std::string("remote"), std::string("affinity")));
    EXPECT_EQ(send(other, me), std::make_pair(std::string("local"), std::string("conversation")));
    // The body is identical to the one just kept remote; only the client differs.
    EXPECT_EQ(send(chat_turns, {"Authorization: Bearer bob"}),
              std::make_pair(std::string("local"), std::string("conversation")));
    // The conversation's text is not what the log keeps of it.
    EXPECT_EQ(log().find("add a --verbose flag"), std::string::npos);
}

TEST_F(Rules, AffinityOff) {
    start_with("routing:\n  affinity_idle_secs: 0\n");
    // Both bodies open with the user turn "x" and carry no authorization, so they would count as
    // one conversation if affinity were on.
    const std::string first = chat_body(
        R"({"role":"user","content":"x"},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"a"})");
    const std::string later = chat_body(
        R"({"role":"user","content":"x"},{"role":"assistant","content":"a"},{"role":"user","content":"y"})");
    EXPECT_EQ(chat(first).header("x-talvorin-route-rule"), "tool-loop");
    auto r = chat(later);
    EXPECT_EQ(r.header("x-talvorin-route-rule"), "conversation");
    EXPECT_EQ(r.header("x-talvorin-routed-to"), "local");
}

// The rule travels with streamed replies too, local and remote.
TEST_F(Rules, RuleHeaderOnStreams) {
    start_with(
        "routing:\n  rules:\n    - {name: to-local, when: {model: 'small-*'}, route: local}\n");
    // Replaces the plain completions set by start_with, since both requests below ask for a
    // stream.
    local_.reply(Reply::sse(2, 1, 1));
    remote_.reply(Reply::sse(2, 1, 1));
    auto local =
        chat(R"({"model":"small-1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(local.header("x-talvorin-route-rule"), "to-local");
    EXPECT_EQ(local.header("x-talvorin-routed-to"), "local");
    auto remote =
        chat(R"({"model":"big","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    // "default" means no rule matched and says nothing about the side: here it is remote, in the
    // table of built-in rules it was local.
    EXPECT_EQ(remote.header("x-talvorin-route-rule"), "default");
    EXPECT_EQ(remote.header("x-talvorin-routed-to"), "remote");
}

// --explain reads one body and prints its signals, rule and route without the network.
TEST(Explain, PrintsSignalsRuleAndRoute) {
    ScratchDir dir;
    // With the upstreams list empty, nothing configured here speaks Messages, which the thinking
    // run below depends on.
    dir.write("talvorin.yaml",
              "server:\n  upstream_url: \"http://127.0.0.1:9/v1\"\nllm:\n  endpoint: "
              "\"http://127.0.0.1:9/v1/chat/completions\"\n  model: local-m\nupstreams: []\n");
    dir.write(
        "loop.json",
        R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files"},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"a"}]})");
    dir.write(
        "thinking.json",
        R"({"model":"claude-x","thinking":{"type":"enabled"},"messages":[{"role":"user","content":"hi"}]})");
    dir.write("broken.json", R"({"model":)");
    // The scratch directory is the working directory, so the configuration and body files are
    // found by relative name.
    Process loop({TALVORIN_BIN, "--explain", "loop.json"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(loop.wait(), 0);
    EXPECT_NE(loop.out().find("tool_calls=1 tool_results=1 newest_tool_result=true"),
              std::string::npos)
        << loop.out();
    EXPECT_NE(loop.out().find("rule: tool-loop\n"), std::string::npos);
    EXPECT_NE(loop.out().find("route: remote http://127.0.0.1:9/v1/chat/completions"),
              std::string::npos);
    EXPECT_NE(loop.out().find("guard: no findings"), std::string::npos);
    // A secret in the body is named by its rule, never shown.
    const std::string key =
        "AKIA"
        "Q3EGRTTKZQ7XWPLM";
    dir.write("secret.json",
              R"({"model":"gpt-x","messages":[{"role":"user","content":"key )" + key + R"("}]})");
    Process secret({TALVORIN_BIN, "--explain", "secret.json"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(secret.wait(), 0);
    // Both guard checks are needed: the second alone would also pass if no guard line were
    // printed.
    EXPECT_NE(secret.out().find("guard: "), std::string::npos);
    EXPECT_EQ(secret.out().find("guard: no findings"), std::string::npos) << secret.out();
    EXPECT_EQ(secret.out().find(key), std::string::npos);
    Process thinking({TALVORIN_BIN, "--explain", "thinking.json", "--endpoint", "messages"},
                     dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(thinking.wait(), 1);  // no upstream speaks Messages here
    EXPECT_NE(thinking.err().find("No configured endpoint speaks the messages protocol"),
              std::string::npos)
        << thinking.err();
    Process broken({TALVORIN_BIN, "--explain", "broken.json"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(broken.wait(), 1);
    EXPECT_NE(broken.err().find("Failed to parse the request body as JSON"), std::string::npos);
    // This name was never written to the directory, so the run fails on reading, before any
    // parsing.
    Process missing({TALVORIN_BIN, "--explain", "nothing.json"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_NE(missing.err().find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace talvorin::test
