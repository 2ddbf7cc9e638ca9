// The exact count near the local budget: llama-server's /tokenize counts a request whose
// estimate lies within a factor of two of the budget, once; its count decides whether the
// conversation fits, and any failure leaves the estimate's decision. max_context 400 here: a
// budget of 300 tokens, an estimate of half a token a byte and 100 a message.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using namespace std::chrono_literals;
using fake::FakeModelServer;
using fake::Reply;

// A SHELL request (a fast local intent by default) of one user message `extra` bytes longer.
std::string shell_body(std::size_t extra) {
    return R"({"model":"gpt-x","messages":[{"role":"user","content":"ls -la )" +
           std::string(extra, 'e') + R"("}]})";
}

// What discovery logs under `auto` of a llama.cpp /props answer, and of any other.
constexpr const char* kCounts = "Local LLM /tokenize counts tokens (told by /props)";
constexpr const char* kNotLlama = "Local LLM /props is not llama.cpp's: /tokenize is not asked";

class ExactCount : public ProxyTest {
protected:
    void start_with(const std::string& llm_extra) {
        start("  upstream_url: \"" + remote_.url("/v1") + "\"\nllm:\n  endpoint: \"" +
              local_.url("/v1/chat/completions") + "\"\n  model: local-m\n  max_context: 400\n" +
              llm_extra + "logging:\n  level: debug\n");
        remote_.reply(Reply::completion("remote", 1, 1));
    }
    void local_counts(fake::LlamaShape shape) {
        local_.reply_with([shape](const fake::Received& r) {
            if (auto other = fake::llama_reply(r, shape)) return *other;
            return Reply::completion("local", 1, 1);
        });
    }
    std::size_t asked(std::string_view target) {
        std::size_t n = 0;
        for (const auto& r : local_.received()) n += r.target == target;
        return n;
    }
    std::string metric(const std::string& sample) {
        std::string metrics = get(url("/metrics")).body;
        auto at = metrics.find(sample + " ");
        if (at == std::string::npos) return "absent";
        auto value = at + sample.size() + 1;
        return metrics.substr(value, metrics.find('\n', value) - value);
    }

    FakeModelServer local_;
    FakeModelServer remote_;
};

// Only a request near the budget is counted, and the count decides: a conversation the
// estimate takes for too long goes local whole when the server counts it within the budget
// (English at four bytes a token), one the estimate lets through goes remote when the server
// counts it over (a byte a token), and what lies far on either side is not asked about.
TEST_F(ExactCount, TheServersCountDecidesNearTheBudget) {
    struct Case {
        const char* name;
        std::size_t extra;
        int bytes_per_token;
        const char* routed;
        std::size_t counted;  // /tokenize calls it cost
        const char* logged;   // a DEBUG line of the decision, if any
    };
    const Case cases[] = {
        {"far below the budget", 10, 4, "local", 0, nullptr},
        {"estimated over, counted within", 700, 4, "local", 1,
         "the local server counts 196 tokens (estimated ~454) against a budget of 300: fits"},
        {"estimated within, counted over", 340, 1, "remote", 1,
         "the local server counts 370 tokens (estimated ~274) against a budget of 300: cut"},
        {"far past the budget", 2000, 4, "remote", 0, nullptr},
    };
    local_counts({});
    start_with("");
    ASSERT_TRUE(logged(kCounts));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_counts({.bytes_per_token = c.bytes_per_token});
        const auto before = asked("/tokenize");
        const std::string body = shell_body(c.extra);
        auto r = chat(body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("x-talvorin-routed-to"), c.routed);
        EXPECT_EQ(asked("/tokenize") - before, c.counted);
        if (c.logged) {
            EXPECT_TRUE(logged(c.logged)) << log();
        }
        if (std::string_view(c.routed) == "local") {
            // Whole: only the model is renamed.
            auto sent = boost::json::parse(local_.received().back().body);
            EXPECT_EQ(sent.at("messages"), boost::json::parse(body).at("messages"));
        }
    }
    // What the server was asked: the text its template reads, with the BOS.
    for (const auto& r : local_.received()) {
        if (r.target != "/tokenize") continue;
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.body.starts_with(R"({"content":"user ls -la eee)")) << r.body;
        EXPECT_TRUE(r.body.ends_with(R"(e\n","add_special":true})")) << r.body;
    }
    EXPECT_EQ(metric(R"(talvorin_local_token_counts_total{outcome="exact"})"), "2");
    EXPECT_EQ(metric(R"(talvorin_local_token_counts_total{outcome="failed"})"), "0");
}

// The modes: `auto` (the default) asks a server whose /props is llama.cpp's until it shows it
// has no /tokenize, and never asks any other server (whatever its /tokenize would say);
// `server` asks every time, `bytes` never; a server that cannot count leaves the estimate's
// decision, as does one slower than the connect limit.
TEST_F(ExactCount, ModesAndFailuresKeepTheEstimate) {
    struct Case {
        const char* name;
        const char* llm;
        bool props;
        bool tokenize;
        std::chrono::milliseconds delay;
        const char* discovered;  // the line discovery logs first, if it runs
        std::size_t counted;     // /tokenize calls for two requests near the budget
        const char* failed;      // the failures /metrics counts
    };
    const Case cases[] = {
        {"auto, llama.cpp without /tokenize: asked once", "", true, false, 0ms, kCounts, 1, "1"},
        {"auto, another server: never asked", "", false, true, 0ms, kNotLlama, 0, "0"},
        {"server, no /tokenize: asked each time", "  tokenizer: server\n", true, false, 0ms,
         nullptr, 2, "2"},
        {"server, another server: asked each time", "  tokenizer: server\n", false, false, 0ms,
         nullptr, 2, "2"},
        {"bytes: never asked", "  tokenizer: bytes\n", true, true, 0ms, nullptr, 0, "0"},
        {"server, slower than the connect limit",
         "  tokenizer: server\n  connect_timeout_secs: 1\n", true, true, 2500ms, nullptr, 2, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fake::LlamaShape shape{
            .bytes_per_token = 4, .tokenize = c.tokenize, .props = c.props};
        const auto delay = c.delay;
        local_.reply_with([shape, delay](const fake::Received& r) {
            auto reply = fake::llama_reply(r, shape).value_or(Reply::completion("local", 1, 1));
            if (r.target == "/tokenize") reply.delay_head = delay;
            return reply;
        });
        start_with(c.llm);
        if (c.discovered) {
            ASSERT_TRUE(logged(c.discovered)) << log();
        }
        const auto before = asked("/tokenize");
        for (int i = 0; i < 2; ++i) {
            auto r = chat(shell_body(700));
            EXPECT_EQ(r.status, 200);
            // The estimate's decision: over the budget.
            EXPECT_EQ(r.header("x-talvorin-routed-to"), "remote");
        }
        EXPECT_EQ(asked("/tokenize") - before, c.counted);
        EXPECT_EQ(metric(R"(talvorin_local_token_counts_total{outcome="failed"})"), c.failed);
    }
}

// `auto` learns whether the server counts from a GET of its /props at start-up, with or
// without the settings that ask its shape, and on a reload; /health shows it. Nothing is
// posted to the server before a request is, and a server whose /props is not llama.cpp's
// never sees a /tokenize.
TEST_F(ExactCount, DiscoveryTellsWhetherTheServerCounts) {
    struct Case {
        const char* name;
        const char* llm;
        bool props;
        const char* discovered;
        const char* tokenizer;  // in /health
        const char* routed;     // a request the estimate takes for too long
        std::size_t counted;    // /tokenize calls
    };
    const Case cases[] = {
        {"llama.cpp", "", true, kCounts, "counts", "local", 1},
        {"llama.cpp, its slots asked", "  max_in_flight: auto\n", true, kCounts, "counts", "local",
         1},
        {"another server", "", false, kNotLlama, "absent", "remote", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_counts({.bytes_per_token = 4, .props = c.props});
        const auto seen = local_.received().size();
        start_with(c.llm);
        ASSERT_TRUE(logged(c.discovered)) << log();
        auto health = boost::json::parse(get(url("/health")).body).at("local_endpoint");
        EXPECT_EQ(health.at("tokenizer").as_string(), c.tokenizer);
        const auto started = local_.received();
        for (auto r = started.begin() + static_cast<std::ptrdiff_t>(seen); r != started.end();
             ++r) {
            EXPECT_EQ(r->method, "GET") << r->target;
        }
        const auto before = asked("/tokenize");
        EXPECT_EQ(chat(shell_body(700)).header("x-talvorin-routed-to"), c.routed);
        EXPECT_EQ(asked("/tokenize") - before, c.counted);
    }
    // The same server restarted as llama.cpp's: a reload asks again.
    local_counts({.bytes_per_token = 4});
    proc_->kill(SIGHUP);
    ASSERT_TRUE(logged("Configuration reloaded"));
    ASSERT_TRUE(logged(kCounts)) << log();
    EXPECT_EQ(chat(shell_body(700)).header("x-talvorin-routed-to"), "local");
}

// A proxy started while its server still loads (/props answers 503 "Loading model") learns
// nothing at start-up; the first request the server then serves asks /props again, and from
// then on a request near the budget is counted.
TEST_F(ExactCount, AServerStillLoadingIsAskedAgainOnceItServes) {
    auto loading = std::make_shared<std::atomic<bool>>(true);
    const fake::LlamaShape shape{.bytes_per_token = 4};
    local_.reply_with([loading, shape](const fake::Received& r) {
        if (r.target == "/props" && loading->load()) return fake::llama_loading();
        if (auto other = fake::llama_reply(r, shape)) return *other;
        return Reply::completion("local", 1, 1);
    });
    start_with("");
    ASSERT_TRUE(eventually([&] { return asked("/props") == 1; }));
    EXPECT_EQ(log().find(kCounts), std::string::npos);
    // Still unknown: the estimate decides, and nothing is posted to /tokenize.
    EXPECT_EQ(chat(shell_body(700)).header("x-talvorin-routed-to"), "remote");
    EXPECT_EQ(asked("/tokenize"), 0u);
    loading->store(false);
    EXPECT_EQ(chat(shell_body(10)).header("x-talvorin-routed-to"), "local");
    ASSERT_TRUE(logged(kCounts)) << log();
    EXPECT_EQ(asked("/props"), 2u);
    EXPECT_EQ(chat(shell_body(700)).header("x-talvorin-routed-to"), "local");
    EXPECT_EQ(asked("/tokenize"), 1u);
    // Once told, served requests ask nothing more.
    EXPECT_EQ(chat(shell_body(10)).header("x-talvorin-routed-to"), "local");
    EXPECT_EQ(asked("/props"), 2u);
}

// --explain, which asks no server, says when a body lies near the budget and what would
// decide it.
TEST(ExactCountExplain, ExplainSaysWhenTheServerWouldCount) {
    ScratchDir dir;
    dir.write("c.yaml", "llm:\n  max_context: 400\nupstreams: []\n");
    for (std::size_t extra : {10u, 700u}) {
        dir.write("body.json", shell_body(extra));
        Process explain({TALVORIN_BIN, "--explain", "body.json", "-c", "c.yaml"}, dir.path(),
                        {"NO_COLOR=1"});
        EXPECT_EQ(explain.wait(), 0) << explain.err();
        EXPECT_EQ(explain.out().find("count: near the local budget") != std::string::npos,
                  extra == 700)
            << explain.out();
    }
}

}  // namespace
}  // namespace talvorin::test
