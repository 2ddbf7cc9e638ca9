// Which local server serves which protocol: `llm.endpoints` gives a protocol its own base URL,
// a protocol the local server answers 404, 405 or 501 for goes remote for the cooldown, and
// --check shows both with what the server says of itself.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using namespace std::chrono_literals;
using fake::FakeModelServer;
using fake::Reply;

// Classified as SHELL, a fast local intent by default.
const std::string kChat =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"ls -la please"}]})";
const std::string kMessages =
    R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"ls -la please"}]})";

std::size_t count(const FakeModelServer& server, std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : server.received()) n += r.target == target;
    return n;
}

class LocalProtocols : public ProxyTest {
protected:
    // The local server answers as llama-server does; `llm_extra` adds to its section.
    void start_with(const std::string& llm_extra, fake::LlamaShape shape = {}) {
        local_.reply_with([shape](const fake::Received& r) {
            if (auto other = fake::llama_reply(r, shape)) return *other;
            return fake::protocol_reply(r).value_or(Reply::completion("local", 1, 1));
        });
        remote_.reply_with([](const fake::Received& r) {
            return fake::protocol_reply(r).value_or(Reply::completion("remote", 1, 1));
        });
        start(config(llm_extra));
    }
    std::string config(const std::string& llm_extra) const {
        return "  upstream_url: \"" + remote_.url("/v1") + "\"\nllm:\n  endpoint: \"" +
               local_.url("/v1/chat/completions") + "\"\n  model: local-m\n" + llm_extra +
               "logging:\n  level: debug\nupstreams:\n  - {name: anthropic, url: \"" +
               remote_.url("/v1") + "\", models: [\"claude-*\"], protocols: [messages]}\n";
    }
    std::string metrics() { return get(url("/metrics")).body; }

    FakeModelServer local_;
    FakeModelServer remote_;
};

// Embeddings at a server of their own, chat and the rest at the default; a reload moves them.
TEST_F(LocalProtocols, EndpointsGiveAProtocolItsOwnServer) {
    FakeModelServer embeddings;
    embeddings.reply_with([](const fake::Received& r) { return *fake::protocol_reply(r); });
    start_with("  endpoints:\n    embeddings: \"" + embeddings.url("/v1/") + "\"\n");
    const std::string embed = R"({"model":"local-m","input":"a"})";
    EXPECT_EQ(post("/v1/embeddings", embed).status, 200);
    EXPECT_EQ(count(embeddings, "/v1/embeddings"), 1u);
    EXPECT_EQ(count(local_, "/v1/embeddings"), 0u);
    EXPECT_EQ(chat(kChat).header("x-talvorin-routed-to"), "local");
    EXPECT_EQ(count(local_, "/v1/chat/completions"), 1u);
    EXPECT_EQ(count(embeddings, "/v1/chat/completions"), 0u);

    // Reloaded without the entry: embeddings follow the default base URL again.
    dir_.write("talvorin.yaml",
               "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) + "\"\n" + config(""));
    proc_->kill(SIGHUP);
    ASSERT_TRUE(logged("Configuration reloaded"));
    EXPECT_EQ(post("/v1/embeddings", embed).status, 200);
    EXPECT_EQ(count(local_, "/v1/embeddings"), 1u);
    EXPECT_EQ(count(embeddings, "/v1/embeddings"), 1u);
}

// A protocol the local server does not serve: the request that learns it still goes remote,
// the DEBUG line and the counter say so once, and for the cooldown the fast route sends that
// protocol remote without asking; chat is unaffected. Then it is asked again.
TEST_F(LocalProtocols, UnservedProtocolGoesRemoteForTheCooldown) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* logged;
    };
    const Case cases[] = {
        {"llama-server's 404", 404, "", "404 Not Found"},
        {"a 405", 405, R"({"detail":"Method Not Allowed"})", "405 Method Not Allowed"},
        {"a 501", 501, R"({"error":"not implemented"})", "501 Not Implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_with("  cooldown_secs: 1\n");
        if (c.status != 404) {
            const Case here = c;
            local_.reply_with([here](const fake::Received& r) {
                if (r.target != "/v1/messages") return Reply::completion("local", 1, 1);
                Reply refused;
                refused.status = here.status;
                refused.body = here.body;
                return refused;
            });
        }
        const auto asked = count(local_, "/v1/messages");
        auto first = post("/v1/messages", kMessages);
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.header("x-talvorin-routed-to"), "remote");
        EXPECT_EQ(first.header("x-talvorin-fallback"), "local_status");
        EXPECT_TRUE(logged(std::string("Local LLM does not serve the messages protocol (") +
                           c.logged + "): the fast route sends it remote for 1s"))
            << log();
        for (int i = 0; i < 3; ++i) {
            auto again = post("/v1/messages", kMessages);
            EXPECT_EQ(again.status, 200);
            EXPECT_EQ(again.header("x-talvorin-routed-to"), "remote");
            EXPECT_EQ(again.header("x-talvorin-fallback"), "");
        }
        EXPECT_EQ(count(local_, "/v1/messages"), asked + 1);
        EXPECT_EQ(chat(kChat).header("x-talvorin-routed-to"), "local");
        auto health = boost::json::parse(get(url("/health")).body).at("local_endpoint");
        EXPECT_EQ(health.at("unserved"), boost::json::parse(R"(["messages"])"));
        EXPECT_NE(metrics().find("talvorin_local_unserved_total{protocol=\"messages\"} 1\n"),
                  std::string::npos);
        EXPECT_NE(metrics().find("talvorin_local_unserved_total{protocol=\"chat\"} 0\n"),
                  std::string::npos);

        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(post("/v1/messages", kMessages).header("x-talvorin-routed-to"), "remote");
        EXPECT_EQ(count(local_, "/v1/messages"), asked + 2);
        EXPECT_NE(metrics().find("talvorin_local_unserved_total{protocol=\"messages\"} 2\n"),
                  std::string::npos);
    }
}

// A served reply that closes the breaker (a client that named the local model is sent to it
// while the breaker is open) asks the server again what it is: it may have been restarted
// with another context, or as another kind of server (what its /props said of its /tokenize
// is forgotten and asked again).
TEST_F(LocalProtocols, BreakerClosedByARequestRediscovers) {
    std::atomic<int> n_ctx{400};
    std::atomic<bool> loading{true};
    std::atomic<bool> llama{false};
    // Not llama.cpp's at first: its context comes from /v1/models, as vLLM's does.
    local_.reply_with([&](const fake::Received& r) {
        if (!llama && r.target == "/v1/models") {
            Reply models;
            models.body = R"({"object":"list","data":[{"id":"local-m","max_model_len":)" +
                          std::to_string(n_ctx.load()) + "}]}";
            return models;
        }
        if (auto other = fake::llama_reply(r, {.n_ctx = n_ctx.load(), .props = llama.load()})) {
            return *other;
        }
        return loading ? fake::llama_loading() : Reply::completion("local", 1, 1);
    });
    remote_.reply(Reply::completion("remote", 1, 1));
    start(config("  max_context: auto\n  failure_threshold: 1\n  cooldown_secs: 60\n"));
    ASSERT_TRUE(logged("Local LLM reports a context of 400 tokens per request"));
    ASSERT_TRUE(logged("Local LLM /props is not llama.cpp's"));
    chat(kChat);
    ASSERT_TRUE(logged("Local LLM not serving after 1 consecutive failures"));
    n_ctx = 1000;
    loading = false;
    llama = true;
    const std::string named =
        R"({"model":"local-m","messages":[{"role":"user","content":"hello"}]})";
    EXPECT_EQ(chat(named).header("x-talvorin-routed-to"), "local");
    EXPECT_TRUE(logged("Local LLM serving again"));
    EXPECT_TRUE(logged("Local LLM reports a context of 1000 tokens per request"));
    EXPECT_TRUE(eventually([&] {
        auto health = boost::json::parse(get(url("/health")).body).at("local_endpoint");
        return health.at("reported_context").as_int64() == 1000 &&
               health.at("tokenizer").as_string() == "counts";
    }));
    EXPECT_TRUE(logged("Local LLM /tokenize counts tokens (told by /props)"));
    EXPECT_EQ(count(local_, "/tokenize"), 0u);
}

// --check prints where each protocol goes and, when a setting asks the server, what it says.
TEST_F(LocalProtocols, CheckShowsEndpointsAndWhatTheServerSays) {
    start_with("", {.n_ctx = 1024, .total_slots = 2});
    struct Case {
        const char* name;
        std::string llm;
        std::vector<std::string> lines;
    };
    const std::string origin = local_.url("");
    FakeModelServer other;  // its /props is not llama.cpp's
    other.reply_with([](const fake::Received& r) {
        return fake::llama_reply(r, {.props = false}).value_or(Reply::completion("other", 1, 1));
    });
    // A server that was there and is gone: its port refuses.
    std::optional<FakeModelServer> gone(std::in_place);
    const std::string gone_origin = gone->url("");
    gone.reset();
    const Case cases[] = {
        {"endpoints, nothing asked",
         "  endpoint: \"" + origin + "/v1/chat/completions\"\n  protocols: [chat, embeddings]\n" +
             "  endpoints:\n    embeddings: \"http://u:pw@127.0.0.1:8082/v1\"\n",
         {"local endpoints: chat " + origin +
              "/v1/chat/completions, embeddings http://***@127.0.0.1:8082/v1/embeddings "
              "(llm.endpoints)\n",
          "tokenizer=auto"}},
        {"auto settings asked",
         "  endpoint: \"" + origin + "/v1/chat/completions\"\n  max_context: auto\n" +
             "  max_in_flight: auto\n",
         {"local server: context=1024 slots=2 (told by /props)\n",
          "local server: /tokenize counts tokens"}},
        {"auto settings asked of another server",
         "  endpoint: \"" + other.url("/v1/chat/completions") + "\"\n  max_context: auto\n",
         {"local server: did not say its context or slots",
          "local server: /tokenize does not count tokens"}},
        {"a server that is not there",
         "  endpoint: \"" + gone_origin + "/v1/chat/completions\"\n  tokenizer: server\n",
         {"local server: no answer from " + gone_origin + "\n"}},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("c.yaml", "llm:\n" + c.llm + "upstreams: []\n");
        Process check({TALVORIN_BIN, "--check", "-c", "c.yaml"}, dir.path(), {"NO_COLOR=1"});
        EXPECT_EQ(check.wait(), 0) << check.err();
        for (const auto& line : c.lines) {
            EXPECT_NE(check.out().find(line), std::string::npos) << line << "\n" << check.out();
        }
        EXPECT_EQ(check.out().find("pw@"), std::string::npos);
    }
    // Under `auto` --check posts no /tokenize: what /props says decides.
    EXPECT_EQ(count(local_, "/tokenize"), 0u);
    EXPECT_EQ(count(other, "/tokenize"), 0u);
}

}  // namespace
}  // namespace talvorin::test
