// The local model as llama.cpp's server really behaves (its replies recorded from a real one
// and copied by the fake): a stream refused inside its 200, a head long before the first
// event, 500s for requests it cannot serve, 503 while it loads.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <set>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using namespace std::chrono_literals;
using fake::FakeModelServer;
using fake::Reply;

// Classified as SHELL, a fast local intent by default.
std::string shell_body(const std::string& model, bool stream) {
    return R"({"model":")" + model + "\"," + (stream ? R"("stream":true,)" : "") +
           R"("messages":[{"role":"user","content":"ls -la please"}]})";
}

class LlamaServer : public ProxyTest {
protected:
    void start_with(const std::string& server_extra, const std::string& llm_extra) {
        start("  upstream_url: \"" + remote_.url("/v1") + "\"\n" + server_extra +
              "llm:\n  endpoint: \"" + local_.url("/v1/chat/completions") +
              "\"\n  model: local-m\n" + llm_extra);
        remote_.reply(Reply::sse(3, 4, 3));
    }
    // The local server answers chat with `chat` and everything else as llama-server does.
    void local_answers(Reply chat, fake::LlamaShape shape = {}) {
        local_.reply_with([chat, shape](const fake::Received& r) {
            if (auto other = fake::llama_reply(r, shape)) return *other;
            return chat;
        });
    }
    std::int64_t fallbacks(const char* reason) {
        return boost::json::parse(stats()).at("fallbacks").at(reason).as_int64();
    }
    std::size_t local_chats() {
        std::size_t n = 0;
        for (const auto& r : local_.received()) n += r.target == "/v1/chat/completions";
        return n;
    }

    FakeModelServer local_;
    FakeModelServer remote_;
};

// A fast-route stream that the local server refuses before its first content event — in the
// 200 with an `error:` line or a `data: {"error"}` event, or with a 500 — reaches the client
// as the remote stream, with the reason the refusal's text gives and its message logged.
TEST_F(LlamaServer, StreamRefusedBeforeItsFirstEventFallsBack) {
    struct Case {
        const char* name;
        Reply local;
        const char* reason;
        const char* logged;
    };
    const Case cases[] = {
        {"error line", fake::llama_error_stream(fake::kLlamaOverflow), "context_overflow",
         "Local LLM stream error (model=gpt-x): the request exceeds the available context"},
        {"data error", fake::llama_data_error_stream(fake::kLlamaOverflow), "context_overflow",
         "Local LLM stream error (model=gpt-x): the request exceeds"},
        {"500 about the context", fake::llama_refusal("Context size has been exceeded."),
         "context_overflow", "Context size has been exceeded."},
        {"500 tools", fake::llama_refusal("Cannot use tools with stream"), "local_status",
         "(reason=local_status: 500 Internal Server Error: Cannot use tools with stream)"},
        {"error without words", fake::llama_error_stream(""), "local_status", "error event"},
    };
    start_with("", "");
    std::int64_t before_overflow = 0, before_status = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_answers(c.local);
        auto r = chat(shell_body("gpt-x", true));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("x-talvorin-routed-to"), "remote");
        EXPECT_EQ(r.header("x-talvorin-fallback"), c.reason);
        EXPECT_NE(r.body.find("tok2"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("error"), std::string::npos) << r.body;
        EXPECT_TRUE(logged(c.logged)) << log();
        auto sent = remote_.received().back().body;
        EXPECT_NE(sent.find(R"("model":"gpt-x")"), std::string::npos) << sent;
    }
    EXPECT_EQ(fallbacks("context_overflow") - before_overflow, 3);
    EXPECT_EQ(fallbacks("local_status") - before_status, 2);
}

// A client that named the local model: a refusal about the context goes to the remote
// upstream as a 400 about the context would; any other error event is the client's answer,
// byte for byte; a stream that opens with content is relayed whole.
TEST_F(LlamaServer, NamedLocalStreamRefusalsFollowTheStreamFallbacks) {
    start_with("", "");
    local_answers(fake::llama_error_stream(fake::kLlamaOverflow));
    auto overflow = chat(shell_body("local-m", true));
    EXPECT_EQ(overflow.header("x-talvorin-routed-to"), "remote");
    EXPECT_NE(overflow.body.find("tok2"), std::string::npos);
    EXPECT_TRUE(logged("Context overflow — falling back to remote for model=local-m"));

    Reply refused = fake::llama_error_stream("some other refusal");
    local_answers(refused);
    auto own = chat(shell_body("local-m", true));
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.header("x-talvorin-routed-to"), "local");
    EXPECT_EQ(own.body, refused.chunks[0] + refused.chunks[1]);

    Reply content = Reply::sse(4, 9, 4);
    local_answers(content);
    auto ok = chat(shell_body("local-m", true));
    EXPECT_EQ(ok.header("x-talvorin-routed-to"), "local");
    EXPECT_NE(ok.body.find("tok3"), std::string::npos);
    EXPECT_EQ(remote_.received().size(), 1u);
}

// llama-server sends its 200 head at once and its first event when a slot has read the
// prompt: the first-byte limit measures up to that event (a local server slower than it is
// answered remotely, never cut mid-stream), and the idle limit starts only after it.
TEST_F(LlamaServer, FirstByteLimitRunsUntilTheFirstEvent) {
    start_with("", "  first_byte_timeout_secs: 1\n  idle_timeout_secs: 5\n");
    Reply slow = Reply::sse(3, 7, 3);
    slow.delay_first_chunk = 2500ms;
    local_answers(slow);
    auto late = chat(shell_body("gpt-x", true));
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.header("x-talvorin-routed-to"), "remote");
    EXPECT_EQ(late.header("x-talvorin-fallback"), "local_timeout");
    EXPECT_NE(late.body.find("data: [DONE]"), std::string::npos);
    EXPECT_TRUE(
        logged("Local LLM stream failed before its first event (model=gpt-x timeout=true)"));
}

TEST_F(LlamaServer, IdleLimitStartsAfterTheFirstEvent) {
    start_with("", "  first_byte_timeout_secs: 5\n  idle_timeout_secs: 1\n");
    Reply slow = Reply::sse(3, 7, 3);
    slow.delay_first_chunk = 2s;
    local_answers(slow);
    auto r = chat(shell_body("gpt-x", true));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-talvorin-routed-to"), "local");
    EXPECT_NE(r.body.find("tok2"), std::string::npos);
    EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos);
    EXPECT_TRUE(remote_.received().empty());
}

// 500s for requests the server cannot serve (coding assistants send tools every time) do not
// open the breaker while its /health says it serves; each is logged with the server's words.
// When /health fails too, they count; 503 "Loading model" counts by itself.
TEST_F(LlamaServer, BreakerCountsOnlyWhatSaysTheServerIsNotServing) {
    start_with("", "  failure_threshold: 2\n  cooldown_secs: 60\n");
    local_answers(fake::llama_refusal("tools param requires --jinja flag"));
    for (int i = 0; i < 4; ++i) {
        auto r = chat(shell_body("gpt-x", i % 2 == 0));
        EXPECT_EQ(r.header("x-talvorin-routed-to"), "remote");
        std::this_thread::sleep_for(100ms);  // the health check of one runs before the next
    }
    EXPECT_EQ(local_chats(), 4u);
    EXPECT_TRUE(logged("500 Internal Server Error: tools param requires --jinja flag"));
    EXPECT_FALSE(log().find("Local LLM not serving after") != std::string::npos) << log();
    bool probed = false;
    for (const auto& r : local_.received()) probed |= r.target == "/health";
    EXPECT_TRUE(probed);

    // The server's health fails as well: now the 500s count.
    local_.reply(fake::llama_refusal("model crashed"));
    for (int i = 0; i < 2; ++i) {
        chat(shell_body("gpt-x", false));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(logged("Local LLM not serving after 2 consecutive failures"));
}

TEST_F(LlamaServer, LoadingModelOpensTheBreaker) {
    start_with("", "  failure_threshold: 2\n  cooldown_secs: 60\n");
    local_.reply(fake::llama_loading());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(chat(shell_body("gpt-x", i == 1)).status, 200);
    EXPECT_TRUE(logged("Local LLM not serving after 2 consecutive failures"));
    EXPECT_TRUE(logged("503 Service Unavailable: Loading model"));
    EXPECT_EQ(local_chats(), 2u);
}

}  // namespace
}  // namespace talvorin::test

namespace talvorin::test {
namespace {

// The estimate counts what the local server reads: a tools array (which a small context may
// not hold at all) and text outside ASCII at a token a byte. max_context 400: an allowance of
// 600, 200 per message.
TEST_F(LlamaServer, BudgetCountsToolsAndWideText) {
    start_with("", "  max_context: 400\n  tokenizer: bytes\n");
    local_answers(Reply::completion("local", 1, 1));
    remote_.reply(Reply::completion("remote", 1, 1));
    const std::string tools =
        R"("tools":[{"type":"function","function":{"name":"ls","description":")" +
        std::string(420, 'd') + R"(","parameters":{"type":"object"}}}],)";
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "é";
    struct Case {
        const char* name;
        std::string body;
        const char* routed;
    };
    const Case cases[] = {
        {"plain", R"({"model":"gpt-x","messages":[{"role":"user","content":"ls -la please"}]})",
         "local"},
        {"tools fill the budget",
         R"({"model":"gpt-x",)" + tools +
             R"("messages":[{"role":"user","content":"ls -la please"}]})",
         "remote"},
        {"ascii of the same length",
         R"({"model":"gpt-x","messages":[{"role":"user","content":"ls -la )" +
             std::string(300, 'e') + R"("}]})",
         "local"},
        {"accents",
         R"({"model":"gpt-x","messages":[{"role":"user","content":"ls -la )" + accents + R"("}]})",
         "remote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = chat(c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("x-talvorin-routed-to"), c.routed);
    }
    EXPECT_EQ(local_chats(), 2u);
    EXPECT_TRUE(logged("all 1 messages exceed local budget"));
}

}  // namespace
}  // namespace talvorin::test

namespace talvorin::test {
namespace {

// `auto` settings ask llama-server's /props at start-up: its context per slot budgets the
// cut, its slot count bounds the requests in flight, and /health shows both.
TEST_F(LlamaServer, AutoSettingsComeFromTheServersProps) {
    local_answers(Reply::completion("local", 1, 1), {.n_ctx = 400, .total_slots = 2});
    start_with("", "  max_context: auto\n  max_in_flight: auto\n");
    remote_.reply(Reply::completion("remote", 1, 1));
    ASSERT_TRUE(
        logged("Local LLM reports a context of 400 tokens per request and 2 slots (/props)"));
    auto health = boost::json::parse(get(url("/health")).body).at("local_endpoint");
    EXPECT_EQ(health.at("reported_context").as_int64(), 400);
    EXPECT_EQ(health.at("reported_slots").as_int64(), 2);
    // 8192 would hold this message; the server's 400 do not.
    auto r = chat(R"({"model":"gpt-x","messages":[{"role":"user","content":"ls -la )" +
                  std::string(700, 'e') + R"("}]})");
    EXPECT_EQ(r.header("x-talvorin-routed-to"), "remote");
    EXPECT_EQ(chat(shell_body("gpt-x", false)).header("x-talvorin-routed-to"), "local");
}

// A server that tells nothing (a plain OpenAI-style server): the configured values hold.
TEST_F(LlamaServer, AutoSettingsKeepTheirValuesWhenTheServerTellsNothing) {
    local_.reply_with([](const fake::Received& r) {
        if (r.target == "/v1/chat/completions") return Reply::completion("local", 1, 1);
        Reply missing;
        missing.status = 404;
        missing.body = "Not Found";
        return missing;
    });
    start_with("", "  max_context: auto\n");
    EXPECT_TRUE(logged("Local LLM did not say its context or slots; max_context=8192"));
    auto r = chat(R"({"model":"gpt-x","messages":[{"role":"user","content":"ls -la )" +
                  std::string(700, 'e') + R"("}]})");
    EXPECT_EQ(r.header("x-talvorin-routed-to"), "local");
    std::vector<std::string> asked;
    for (const auto& got : local_.received()) asked.push_back(got.method + " " + got.target);
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /props", "GET /v1/models", "GET /api/v0/models",
                                               "POST /api/show", "POST /v1/chat/completions"}));
}

}  // namespace
}  // namespace talvorin::test

namespace talvorin::test {
namespace {

// --check names the local server's base URL (its credentials hidden) and says which settings
// the server will be asked for.
TEST(LlamaServerCheck, CheckPrintsTheLocalBaseUrlAndAutoSettings) {
    ScratchDir dir;
    dir.write("c.yaml",
              "llm:\n  endpoint: \"http://127.0.0.1:8081/v1/chat/completions\"\n  base_url: "
              "\"http://u:pw@127.0.0.1:8082/v1\"\n  max_context: auto\n  max_in_flight: 2\n");
    Process check({TALVORIN_BIN, "--check", "-c", "c.yaml"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(check.wait(), 0) << check.err();
    EXPECT_NE(check.out().find("local base_url: http://***@127.0.0.1:8082/v1 max_context=auto "
                               "(asked of the server; 8192 until it tells) max_in_flight=2"),
              std::string::npos)
        << check.out();
    EXPECT_EQ(check.out().find("pw"), std::string::npos);
}

}  // namespace
}  // namespace talvorin::test

namespace talvorin::test {
namespace {

// A conversation growing turn by turn through the fast route: the local server gets
// conversations that begin at the same message for several turns in a row (its prompt cache
// holds them), each ending with the newest turn.
TEST_F(LlamaServer, CutStartHoldsStillAcrossTurns) {
    start_with("", "  max_context: 1000\n");
    local_answers(Reply::completion("local", 1, 1));
    std::string messages;
    std::set<std::string> starts;
    for (int t = 0; t < 8; ++t) {
        std::string user = "ls -la turn" + std::to_string(t) + " " + std::string(60, 'u');
        if (!messages.empty()) messages += ",";
        messages += R"({"role":"user","content":")" + user + R"("})";
        auto r = chat(R"({"model":"gpt-x","messages":[)" + messages + "]}");
        ASSERT_EQ(r.header("x-talvorin-routed-to"), "local");
        const std::string sent = local_.received().back().body;
        EXPECT_NE(sent.find(user), std::string::npos);
        auto first = sent.find("ls -la turn");
        starts.insert(sent.substr(first, 13));
        messages += R"(,{"role":"assistant","content":")" + std::string(40, 'a') + R"("})";
    }
    // The newest tail that fits would start somewhere new on six of the eight turns.
    EXPECT_LE(starts.size(), 4u);
}

}  // namespace
}  // namespace talvorin::test

namespace talvorin::test {
namespace {

// A stream that breaks after its first content reached the client is cut (too late to fall
// back) and counted in /metrics by the route it took.
TEST_F(LlamaServer, MidStreamFailuresAreCountedByRoute) {
    start_with("", "");
    Reply broken = Reply::sse(2, 1, 1);
    broken.chunks.pop_back();
    broken.break_after_chunks = true;
    local_answers(broken);
    remote_.reply(broken);
    auto local = chat(shell_body("gpt-x", true));
    EXPECT_EQ(local.header("x-talvorin-routed-to"), "local");
    auto remote = chat(shell_body("gpt-x", true), {"x-talvorin-route: remote"});
    EXPECT_EQ(remote.header("x-talvorin-routed-to"), "remote");
    auto remote_again = chat(shell_body("gpt-x", true), {"x-talvorin-route: remote"});
    EXPECT_TRUE(logged("Stream mid-response disconnect"));
    std::string metrics;
    for (int i = 0; i < 50; ++i) {
        metrics = get(url("/metrics")).body;
        if (metrics.find("talvorin_mid_stream_failures_total{route=\"remote\"} 2") !=
            std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(metrics.find("talvorin_mid_stream_failures_total{route=\"local\"} 1"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("talvorin_mid_stream_failures_total{route=\"remote\"} 2"),
              std::string::npos);
}

}  // namespace
}  // namespace talvorin::test
