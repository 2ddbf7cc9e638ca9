// What the log says of a request, through the real proxy: the route it took, one WARN per
// fallback, a relayed upstream error at the same level on every path, refusals, standard
// reason phrases, the request's id on its lines, and count_tokens by model alone.
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

std::string user_body(const std::string& model, const std::string& text, bool stream = false) {
    return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
           R"(,"max_tokens":8,"messages":[{"role":"user","content":")" + text + R"("}]})";
}

class Logs : public ProxyTest {
protected:
    void start_with(const std::string& llm_extra = "", const std::string& extra = "") {
        start("  upstream_url: \"" + remote_.url("/v1") + "\"\nllm:\n  endpoint: \"" +
              local_.url("/v1/chat/completions") + "\"\n  model: local-m\n" + llm_extra +
              "logging:\n  level: \"info,talvorin=debug\"\nupstreams:\n  - {name: anth, url: \"" +
              remote_.url("/v1") + "\", protocols: [messages]}\n" + extra);
        remote_.reply(Reply::completion("remote", 3, 2));
        local_.reply(Reply::completion("local", 3, 2));
    }
    // The log lines of the request with id `id`.
    std::vector<std::string> lines_of(const std::string& id) {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            if (line.ends_with(" request_id=" + id)) out.push_back(line);
        }
        return out;
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }

    FakeModelServer local_;
    FakeModelServer remote_;
};

// With the local server down the request line still names the route the plan chose, one WARN
// says it fell back; once the breaker is open the request line says remote and one WARN says
// the local server was skipped. Buffered and streamed alike.
TEST_F(Logs, RouteTakenAndOneWarnPerFallback) {
    int closed = closed_port();
    start("  upstream_url: \"" + remote_.url("/v1") +
          "\"\nllm:\n  endpoint: \"http://127.0.0.1:" + std::to_string(closed) +
          "/v1/chat/completions\"\n  model: local-m\n  failure_threshold: 1\n  cooldown_secs: "
          "60\n");
    remote_.reply(Reply::completion("remote", 3, 2));
    for (bool stream : {false, true}) {
        if (stream) remote_.reply(Reply::sse(2, 3, 2));
        std::string a = stream ? "s1" : "b1", b = stream ? "s2" : "b2";
        auto first = chat(user_body("gpt-x", "hi", stream),
                          {"x-talvorin-route: local", "x-request-id: " + a});
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.header("x-talvorin-fallback"),
                  stream ? "breaker_open" : "local_unreachable")
            << first.body;
        auto second = chat(user_body("gpt-x", "hi", stream),
                           {"x-talvorin-route: local", "x-request-id: " + b});
        EXPECT_EQ(second.header("x-talvorin-fallback"), "breaker_open");
        ASSERT_TRUE(logged("request_id=" + b));
        auto skipped = lines_of(b);
        EXPECT_EQ(count(skipped, "route=remote"), 1u) << log();
        EXPECT_EQ(count(skipped, " WARN "), 1u) << log();
        EXPECT_EQ(count(skipped, "local LLM skipped (reason=breaker_open), going remote"), 1u);
        EXPECT_EQ(count(skipped, "ERROR"), 0u);
        EXPECT_EQ(count(skipped, "→ local LLM"), 0u);  // the local attempt never happened
    }
    // The first buffered request found the server down: the route it planned, the failure's
    // ERROR line named for it, and one WARN.
    auto down = lines_of("b1");
    EXPECT_EQ(count(down, "route=local"), 1u) << log();
    EXPECT_EQ(count(down, "Local LLM failed (model=gpt-x"), 1u);
    EXPECT_EQ(count(down, " WARN "), 1u);
    EXPECT_EQ(count(down, "falling back to remote"), 1u);
}

// An upstream's error reply is relayed and logged at ERROR whichever relay carries it, with
// its standard reason phrase; refusals and 501s get an INFO line; the request id is the
// client's, or one made and returned when the upstream sends none.
TEST_F(Logs, ErrorsRefusalsAndRequestIds) {
    start_with();
    Reply overloaded = Reply::completion("x", 1, 1);
    overloaded.status = 529;
    remote_.reply(overloaded);
    auto buffered = chat(user_body("gpt-x", "hi"), {"x-request-id: e1"});
    EXPECT_EQ(buffered.status, 529);
    overloaded.chunks = {"data: {}\n\n"};
    remote_.reply(overloaded);
    auto streamed = chat(user_body("gpt-x", "hi", true), {"x-request-id: e2"});
    EXPECT_EQ(streamed.status, 529);
    auto passed = http({"GET", url("/v1/files"), {"x-request-id: e3"}, "", false});
    EXPECT_EQ(passed.status, 529);
    ASSERT_TRUE(logged("request_id=e3"));
    for (const char* id : {"e1", "e2", "e3"}) {
        auto lines = lines_of(id);
        EXPECT_EQ(count(lines, "ERROR"), 1u) << id << "\n" << log();
        EXPECT_GE(count(lines, "529 Site Overloaded"), 1u) << id;
        EXPECT_EQ(count(lines, "unknown status"), 0u) << id;
        EXPECT_EQ(count(lines, " WARN "), 0u) << id;
    }

    auto refused = chat("{}", {"x-request-id: r1"}, "text/plain");
    EXPECT_EQ(refused.status, 415);
    EXPECT_TRUE(
        logged("Request refused: status=415 Unsupported Media Type "
               "reason=UNSUPPORTED_MEDIA_TYPE endpoint=chat request_id=r1"));
    auto unserved = post("/v1/embeddings", R"({"model":"e","input":"x"})",
                         {"x-talvorin-route: nowhere", "x-request-id: r2"});
    EXPECT_EQ(unserved.status, 400);
    EXPECT_TRUE(
        logged("Request refused: status=400 Bad Request reason=INVALID_REQUEST "
               "endpoint=embeddings request_id=r2"));

    // No id from the client or the upstream: one made, on the reply and on every line.
    remote_.reply(Reply::completion("remote", 3, 2));
    auto made = chat(user_body("gpt-x", "hi"));
    EXPECT_EQ(made.status, 200);
    std::string id = made.header("x-talvorin-request-id");
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(logged("Non-stream complete (model=gpt-x"));
    auto lines = lines_of(id);
    EXPECT_EQ(count(lines, "Chat completion request: model=gpt-x"), 1u) << log();
    EXPECT_EQ(count(lines, "Non-stream complete (model=gpt-x"), 1u) << log();
}

// 501 for a protocol nothing serves, with its INFO line.
TEST_F(Logs, NotServedIsLogged) {
    start("  upstream_url: \"" + remote_.url("/v1") +
          "\"\nllm:\n  model: local-m\n  protocols: [chat]\nupstreams: []\n");
    auto r = post("/v1/messages", user_body("claude-x", "hi"), {"x-request-id: n1"});
    EXPECT_EQ(r.status, 501);
    EXPECT_TRUE(
        logged("Request refused: status=501 Not Implemented reason=PROTOCOL_NOT_SERVED "
               "endpoint=messages request_id=n1"));
}

// count_tokens goes by model alone: routing.local_models and x-talvorin-route: local send
// Messages local, never its token count. A forced route whose request does not fit goes remote
// and says so.
TEST_F(Logs, CountTokensByModelAloneAndTooLarge) {
    start_with("  max_context: 200\n", "routing:\n  local_models: [\"claude-*\"]\n");
    remote_.reply_with([](const fake::Received&) { return Reply::completion("remote", 1, 1); });
    local_.reply_with([](const fake::Received&) { return Reply::completion("local", 1, 1); });
    auto counted = post("/v1/messages/count_tokens", user_body("claude-x", "hi"));
    EXPECT_EQ(counted.status, 200);
    auto steered =
        post("/v1/messages/count_tokens", user_body("claude-x", "hi"), {"x-talvorin-route: local"});
    EXPECT_EQ(steered.status, 200);
    EXPECT_TRUE(local_.requests().empty());
    ASSERT_EQ(remote_.received().size(), 2u);
    EXPECT_EQ(remote_.received()[0].target, "/v1/messages/count_tokens");

    auto small = post("/v1/messages", user_body("claude-x", "hi"));
    EXPECT_EQ(small.header("x-talvorin-routed-to"), "local");
    EXPECT_FALSE(small.has_header("x-talvorin-fallback"));
    auto large =
        post("/v1/messages", user_body("claude-x", std::string(2000, 'w')), {"x-request-id: t1"});
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.header("x-talvorin-routed-to"), "remote");
    EXPECT_EQ(large.header("x-talvorin-fallback"), "too_large");
    EXPECT_TRUE(logged("DEBUG"));
    auto lines = lines_of("t1");
    EXPECT_EQ(count(lines, "forced by routing.local_models but over the local budget"), 1u)
        << log();
    EXPECT_EQ(count(lines, "DEBUG"), 1u);
    EXPECT_NE(stats().find(R"("too_large":1)"), std::string::npos) << stats();
}

}  // namespace
}  // namespace talvorin::test
