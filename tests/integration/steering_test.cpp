// Routing a client can see and steer, through the real proxy: the x-talvorin-* reply headers,
// the x-talvorin-route request header on every endpoint, and model-name patterns.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

// Answers every protocol as a real server would, chat included.
Reply any_protocol(const fake::Received& r) {
    if (auto other = fake::protocol_reply(r, 2)) return std::move(*other);
    return fake::asks_for_stream(r.body) ? Reply::sse(2, 5, 2) : Reply::completion("hi", 5, 2);
}

class Steering : public ProxyTest {
protected:
    void start_with(const std::string& local_endpoint, const std::string& extra = "") {
        local_.reply_with(any_protocol);
        remote_.reply_with(any_protocol);
        start("  upstream_url: \"" + remote_.url("/v1") + "\"\nllm:\n  endpoint: \"" +
              local_endpoint + "\"\n  model: local-m\nupstreams:\n  - {name: anthropic, url: \"" +
              remote_.url("/v1") + "\", protocols: [messages]}\n  - {name: family, url: \"" +
              remote_.url("/family") + "\", models: [\"fam-*\", fam-exact]}\n" + extra);
    }

    FakeModelServer local_;
    FakeModelServer remote_;
};

// Each endpoint, streamed and not, over both protocols, goes where the header says and says
// where it went.
TEST_F(Steering, RouteHeaderOnEveryEndpoint) {
    start_with(local_.url("/v1/chat/completions"));
    struct Case {
        std::string path;
        std::string body;
    };
    const std::string words = "design a new parser";
    const Case cases[] = {
        {"/v1/chat/completions",
         R"({"model":"gpt-x","messages":[{"role":"user","content":")" + words + R"("}])"},
        {"/v1/messages",
         R"({"model":"claude-x","max_tokens":9,"messages":[{"role":"user","content":")" + words +
             R"("}])"},
        {"/v1/responses", R"({"model":"gpt-x","input":")" + words + R"(")"},
        {"/v1/completions", R"({"model":"gpt-x","prompt":"def f(")"},
        {"/v1/embeddings", R"({"model":"text-embed","input":"a")"},
    };
    for (const auto& c : cases) {
        for (std::string stream : {"false", "true"}) {
            if (stream == "true" && c.path == "/v1/embeddings") continue;
            const std::string body = c.body + R"(,"stream":)" + stream + "}";
            for (std::string route : {"local", "remote", ""}) {
                auto local_before = local_.requests().size();
                auto remote_before = remote_.received().size();
                std::vector<std::string> headers{"Content-Type: application/json"};
                if (!route.empty()) headers.push_back("X-Talvorin-Route: " + route);
                auto r = http({"POST", url(c.path), headers, body, stream == "true"});
                std::string what = c.path + " stream=" + stream + " route=" + route;
                EXPECT_EQ(r.status, 200) << what << " " << r.body;
                std::string expected = route == "local" ? "local" : "remote";
                EXPECT_EQ(r.header("x-talvorin-routed-to"), expected) << what;
                EXPECT_EQ(local_.requests().size(), local_before + (expected == "local")) << what;
                EXPECT_EQ(remote_.received().size(), remote_before + (expected == "remote"))
                    << what;
                // The classifier is asked only when the client leaves the route to the proxy,
                // and only for the conversation endpoints.
                bool classified =
                    route.empty() && (c.path == "/v1/chat/completions" ||
                                      c.path == "/v1/messages" || c.path == "/v1/responses");
                EXPECT_EQ(r.header("x-talvorin-intent"), classified ? "ARCHITECTURE" : "") << what;
                EXPECT_FALSE(r.has_header("x-talvorin-fallback")) << what;
            }
        }
    }
    // The local model's own name goes to its upstream when the client says remote.
    auto r = chat(R"({"model":"local-m","messages":[]})", {"x-talvorin-route: remote"});
    EXPECT_EQ(r.header("x-talvorin-routed-to"), "remote");
    EXPECT_EQ(remote_.received().back().target, "/v1/chat/completions");
    // An unknown route is refused in the endpoint's shape, and not counted.
    auto bad = chat(R"({"model":"gpt-x","messages":[]})", {"x-talvorin-route: nearby"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "The x-talvorin-route header must be local, remote or auto");
    auto bad_messages =
        post("/v1/messages", R"({"model":"m","messages":[]})", {"x-talvorin-route: nearby"});
    EXPECT_EQ(bad_messages.status, 400);
    EXPECT_EQ(bad_messages.body.rfind(R"({"type":"error",)", 0), 0u);
}

// A fallback is told in the reply's headers, with the intent that chose the local route.
TEST_F(Steering, FallbackHeaders) {
    start_with("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions");
    for (bool stream : {false, true}) {
        auto r = http({"POST",
                       url("/v1/chat/completions"),
                       {"Content-Type: application/json"},
                       std::string(R"({"model":"gpt-x","stream":)") + (stream ? "true" : "false") +
                           R"(,"messages":[{"role":"user","content":"list the files"}]})",
                       stream});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("x-talvorin-routed-to"), "remote") << stream;
        EXPECT_EQ(r.header("x-talvorin-intent"), "SHELL") << stream;
        EXPECT_EQ(r.header("x-talvorin-fallback"), "local_unreachable") << stream;
    }
}

// Upstream model patterns route a family; routing.local_models sends a model to the local fast
// route; only exact names are listed as models.
TEST_F(Steering, ModelPatterns) {
    start_with(local_.url("/v1/chat/completions"), "routing:\n  local_models: [\"*-haiku-*\"]\n");
    auto family = chat(R"({"model":"fam-large","messages":[]})");
    EXPECT_EQ(family.status, 200);
    EXPECT_EQ(remote_.received().back().target, "/family/chat/completions");
    auto haiku = post(
        "/v1/messages",
        R"({"model":"claude-3-haiku-x","max_tokens":9,"messages":[{"role":"user","content":"design it"}]})");
    EXPECT_EQ(haiku.header("x-talvorin-routed-to"), "local");
    ASSERT_EQ(local_.requests().size(), 1u);
    EXPECT_NE(local_.requests()[0].body.find(R"("model":"local-m")"), std::string::npos);
    EXPECT_TRUE(logged("forced by routing.local_models → local LLM, messages 1/1"));

    auto models = boost::json::parse(get(url("/v1/models")).body);
    std::string ids;
    for (const auto& m : models.at("data").as_array()) {
        ids += std::string(m.at("id").as_string()) + " ";
    }
    EXPECT_EQ(ids, "local-m fam-exact ");
    EXPECT_EQ(get(url("/v1/models/fam-*")).status, 404);
}

}  // namespace
}  // namespace talvorin::test
