// Non-streaming chat requests through the real proxy to fake local and remote model servers:
// routing, truncation, fallback, bypass, credentials, headers and the statistics.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

std::string user_body(const std::string& model, const std::string& text) {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" + text +
           R"("}]})";
}

class Routing : public ProxyTest {
protected:
    // The local model at `local_`, the default upstream at `remote_`, and one keyed upstream.
    void start_with(const std::string& extra = "", const std::string& llm_extra = "",
                    std::string local_endpoint = "", const std::string& server_extra = "") {
        if (local_endpoint.empty()) local_endpoint = local_.url("/v1/chat/completions");
        start("  upstream_url: \"" + remote_.url("/v1") + "\"\n" + server_extra +
              "llm:\n  endpoint: \"" + local_endpoint + "\"\n  model: local-m\n" + llm_extra +
              "upstreams:\n  - {name: keyed, url: \"" + keyed_.url("/api") +
              "\", api_key: sk-up, user_agent: ua/1, models: [keyed-model]}\n" + extra);
    }
    static std::vector<std::pair<std::string, std::string>> roles_and_texts(
        const std::string& body) {
        auto v = boost::json::parse(body);
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& m : v.at("messages").as_array()) {
            out.emplace_back(std::string(m.at("role").as_string()),
                             std::string(m.at("content").as_string()));
        }
        return out;
    }

    FakeModelServer local_;
    FakeModelServer remote_;
    FakeModelServer keyed_;
};

// Naming the local model sends the request byte for byte to the local endpoint, without the
// client's credentials or headers, and relays its reply with the headers clients read.
TEST_F(Routing, ExplicitLocalModel) {
    start_with();
    Reply reply = Reply::completion("local says hi", 10, 5);
    reply.headers = {{"x-request-id", "loc-1"}};
    local_.reply(reply);
    const std::string body =
        R"({"model":"local-m","messages":[{"role":"user","content":"hello"}],"temperature":1,"seed":7})";
    auto r = chat(body, {"Authorization: Bearer client", "OpenAI-Beta: assistants=v2"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Reply::completion("local says hi", 10, 5).body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.has_header("x-talvorin-request-id"));
    EXPECT_EQ(r.header("x-request-id"), "loc-1");
    auto got = local_.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/v1/chat/completions");
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[0].header("authorization"), nullptr);
    EXPECT_EQ(got[0].header("openai-beta"), nullptr);
    EXPECT_TRUE(remote_.received().empty());
    EXPECT_TRUE(logged("Local LLM complete (model=local-m elapsed="));
    EXPECT_TRUE(
        logged("Chat completion request: model=local-m, messages=1, stream=false, bypass=false"));
}

// A SHELL request is cut to the budget (max_context 400: 600 bytes, 200 per message) and
// answered locally under the local model's name; a cut without the user's turn goes remote.
TEST_F(Routing, FastLocalRouteTruncates) {
    // The classifier alone decides here (no rules), as the cut by the estimate is the point.
    start_with("routing:\n  rules: []\n", "  max_context: 400\n  tokenizer: bytes\n");
    struct Case {
        std::string messages;
        std::vector<std::pair<std::string, std::string>> kept;  // empty: went remote
    };
    std::string big(300, 'x');
    const Case cases[] = {
        {R"([{"role":"user","content":"list the files"}])", {{"user", "list the files"}}},
        {R"([{"role":"user","content":")" + big +
             R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"list the files"}])",
         {{"user", "list the files"}}},
        {R"([{"role":"user","content":"a"},{"role":"system","content":"sys"},{"role":"assistant","content":"b"},{"role":"user","content":"run tests"}])",
         {{"system", "sys"}, {"user", "run tests"}}},
        {R"([{"role":"user","content":"list the files )" + std::string(500, 'y') + R"("}])", {}},
        {R"([{"role":"system","content":"you are helpful"},{"role":"user","content":"list the files )" +
             std::string(500, 'y') + R"("}])",
         {}},
    };
    for (const auto& c : cases) {
        std::size_t local_before = local_.requests().size();
        std::size_t remote_before = remote_.received().size();
        std::string body = R"({"model":"gpt-x","messages":)" + c.messages + "}";
        auto r = chat(body);
        EXPECT_EQ(r.status, 200) << c.messages;
        if (c.kept.empty()) {
            ASSERT_EQ(local_.requests().size(), local_before) << c.messages;
            ASSERT_EQ(remote_.received().size(), remote_before + 1);
            EXPECT_EQ(remote_.received().back().body, body);
        } else {
            ASSERT_EQ(local_.requests().size(), local_before + 1) << c.messages;
            auto sent = local_.requests().back().body;
            EXPECT_EQ(roles_and_texts(sent), c.kept) << sent;
            EXPECT_EQ(boost::json::parse(sent).at("model").as_string(), "local-m");
            EXPECT_EQ(sent.rfind(R"({"model":"local-m","messages":[)", 0), 0u) << sent;
            EXPECT_EQ(remote_.received().size(), remote_before);
        }
    }
    EXPECT_TRUE(
        logged("Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/3"));
    EXPECT_TRUE(
        logged("Fast routing (non-stream): intent=SHELL conf=0.80 — all 2 messages exceed local "
               "budget, falling back"));
}

// The local model refusing connections: the remote upstream answers the client's own request.
TEST_F(Routing, LocalRefusedFallsBackToRemote) {
    start_with("", "",
               "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions");
    remote_.reply(Reply::completion("remote", 3, 2));
    std::string body =
        R"({"model":"gpt-x","messages":[{"role":"system","content":"s"},{"role":"user","content":"how many files"}]})";
    auto r = chat(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Reply::completion("remote", 3, 2).body);
    ASSERT_EQ(remote_.received().size(), 1u);
    EXPECT_EQ(remote_.received()[0].body, body);
    EXPECT_EQ(remote_.received()[0].target, "/v1/chat/completions");
    EXPECT_TRUE(
        logged("Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 2/2"));
    EXPECT_TRUE(logged("Local LLM failed (model=gpt-x elapsed="));
    EXPECT_TRUE(logged("WARN ThreadId"));
    EXPECT_TRUE(
        logged("Fast routing (non-stream): local LLM unavailable (reason=local_unreachable: "
               "Upstream error: Failed to call local LLM: error sending request for url"));

    // Naming the local model has no fallback: the failure is the reply.
    auto explicit_local = chat(user_body("local-m", "hi"));
    EXPECT_EQ(explicit_local.status, 502);
    EXPECT_EQ(
        explicit_local.body.rfind(
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call local LLM: )",
            0),
        0u)
        << explicit_local.body;
    EXPECT_EQ(remote_.received().size(), 1u);
}

// On the fast route a local error status is the proxy's own business: the remote upstream
// answers the client's untouched request. A client that named the local model gets the
// status as it came (also after a 404 marked chat not served by the local server).
TEST_F(Routing, LocalErrorStatusFallsBackOnTheFastRoute) {
    start_with();
    remote_.reply(Reply::completion("remote", 3, 2));
    struct Case {
        int status;
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {503, R"({"error":"Loading model"})", "local_status"},
        {429, R"({"error":"busy"})", "local_status"},
        {400, R"({"error":"the request exceeds the available context size"})", "context_overflow"},
        {404, R"({"error":"model not found"})", "local_status"},
    };
    const std::string body = user_body("gpt-x", "ls -la please");
    for (const auto& c : cases) {
        Reply failing;
        failing.status = c.status;
        failing.body = c.body;
        local_.reply(failing);
        auto r = chat(body);
        EXPECT_EQ(r.status, 200) << c.status;
        EXPECT_EQ(r.body, Reply::completion("remote", 3, 2).body);
        EXPECT_EQ(remote_.received().back().body, body);
        EXPECT_TRUE(
            logged("local LLM unavailable (reason=" + c.reason + ": " + std::to_string(c.status)));
    }
    EXPECT_EQ(local_.requests().size(), 4u);
    EXPECT_EQ(remote_.received().size(), 4u);
    auto s = boost::json::parse(stats());
    EXPECT_EQ(s.at("fallbacks").at("local_status").as_int64(), 3);
    EXPECT_EQ(s.at("fallbacks").at("context_overflow").as_int64(), 1);

    Reply failing = Reply::completion("boom", 4, 0);
    failing.status = 500;
    local_.reply(failing);
    auto named = chat(user_body("local-m", "ls -la please"));
    EXPECT_EQ(named.status, 500);
    EXPECT_EQ(named.body, failing.body);
    EXPECT_EQ(remote_.received().size(), 4u);
}

// Bypass goes straight to the upstream, whatever the model; only "true" in any case counts.
TEST_F(Routing, BypassHeader) {
    start_with();
    for (const char* value : {"TRUE", "true", "True"}) {
        auto r = chat(user_body("local-m", "list the files"),
                      {std::string("x-talvorin-bypass: ") + value});
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(remote_.received().size(), 3u);
    EXPECT_TRUE(local_.requests().empty());
    EXPECT_EQ(log().find("Fast routing"), std::string::npos);
    EXPECT_EQ(remote_.received()[0].header("x-talvorin-bypass"), nullptr);
    for (const char* value : {"1", "yes", "tru\xC3\xA9"}) {
        chat(user_body("local-m", "hello"), {std::string("x-talvorin-bypass: ") + value});
    }
    EXPECT_EQ(local_.requests().size(), 3u);
    EXPECT_EQ(remote_.received().size(), 3u);
}

// Credentials: the configured key replaces the client's; otherwise the client's value goes
// through unchanged (even empty); otherwise none. The user agent is the upstream's.
TEST_F(Routing, UpstreamCredentials) {
    start_with();
    chat(user_body("keyed-model", "hi"), {"Authorization: Bearer client"});
    ASSERT_EQ(keyed_.received().size(), 1u);
    EXPECT_EQ(keyed_.received()[0].target, "/api/chat/completions");
    EXPECT_EQ(*keyed_.received()[0].header("authorization"), "Bearer sk-up");
    EXPECT_EQ(*keyed_.received()[0].header("user-agent"), "ua/1");

    chat(user_body("other", "hi"), {"Authorization: Bearer client"});
    chat(user_body("other", "hi"));
    chat(user_body("other", "hi"), {"Authorization;"});
    auto got = remote_.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(*got[0].header("authorization"), "Bearer client");
    EXPECT_EQ(got[0].header("user-agent"), nullptr);
    EXPECT_EQ(got[1].header("authorization"), nullptr);
    ASSERT_NE(got[2].header("authorization"), nullptr);
    EXPECT_EQ(*got[2].header("authorization"), "");
}

// The client's end-to-end headers and query string reach the remote upstream; hop-by-hop,
// proxy-set and configured-away headers do not; a configured key replaces every credential.
TEST_F(Routing, ForwardsClientHeadersAndQuery) {
    start_with();
    std::string body =
        R"({"model":"gpt-x","messages":[{"role":"user","content":"hi \ud83d"}],"tools":[{"type":"function","function":{"name":"f"}}]})";
    const std::vector<std::string> headers = {"Authorization: Bearer client",
                                              "X-Api-Key: k2",
                                              "OpenAI-Organization: org-1",
                                              "OpenAI-Project: proj-1",
                                              "OpenAI-Beta: assistants=v2",
                                              "Idempotency-Key: idem-1",
                                              "traceparent: 00-abc-def-01",
                                              "X-Stainless-Lang: js",
                                              "Cookie: session=1",
                                              "Connection: keep-alive, X-Hop",
                                              "X-Hop: 1",
                                              "X-Talvorin-Bypass: false",
                                              "X-Secret-Trace: s",
                                              "Accept-Encoding: gzip",
                                              "User-Agent: client/1"};
    auto r = post("/v1/chat/completions?api-version=2024-10-01&x=%20", body, headers);
    EXPECT_EQ(r.status, 200);
    auto received = remote_.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& got = received[0];
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.target, "/v1/chat/completions?api-version=2024-10-01&x=%20");
    const std::pair<const char*, const char*> sent[] = {{"authorization", "Bearer client"},
                                                        {"x-api-key", "k2"},
                                                        {"openai-organization", "org-1"},
                                                        {"openai-project", "proj-1"},
                                                        {"openai-beta", "assistants=v2"},
                                                        {"idempotency-key", "idem-1"},
                                                        {"traceparent", "00-abc-def-01"},
                                                        {"x-stainless-lang", "js"},
                                                        {"x-secret-trace", "s"}};
    for (auto [name, value] : sent) {
        ASSERT_NE(got.header(name), nullptr) << name;
        EXPECT_EQ(*got.header(name), value) << name;
    }
    for (const char* name :
         {"cookie", "x-hop", "x-talvorin-bypass", "user-agent", "accept-encoding"}) {
        EXPECT_EQ(got.header(name), nullptr) << name;
    }

    // A keyed upstream gets its key and none of the client's credentials.
    post("/v1/chat/completions?q=1", user_body("keyed-model", "hi"), headers);
    ASSERT_EQ(keyed_.received().size(), 1u);
    EXPECT_EQ(*keyed_.received()[0].header("authorization"), "Bearer sk-up");
    EXPECT_EQ(keyed_.received()[0].header("x-api-key"), nullptr);
    EXPECT_EQ(*keyed_.received()[0].header("openai-organization"), "org-1");
    EXPECT_EQ(keyed_.received()[0].target, "/api/chat/completions?q=1");

    // The local model gets the query but none of the client's headers.
    post("/v1/chat/completions?q=2", user_body("local-m", "hi"), headers);
    ASSERT_EQ(local_.requests().size(), 1u);
    EXPECT_EQ(local_.requests()[0].target, "/v1/chat/completions?q=2");
    EXPECT_EQ(local_.requests()[0].header("openai-organization"), nullptr);
    EXPECT_EQ(local_.requests()[0].header("x-api-key"), nullptr);
}

// A request holding a full-size image (over 2 MiB of base64) is relayed whole, over both
// protocols.
TEST_F(Routing, LargeImageRelayedWhole) {
    start_with();
    std::string body =
        R"({"model":"gpt-x","messages":[{"role":"user","content":[{"type":"text","text":"what is this"},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
        std::string(3 * 1024 * 1024, 'A') + R"("}}]}],"temperature":5e56,"top_p":0.123456789})";
    for (bool h2 : {false, true}) {
        auto r = http(
            {"POST", url("/v1/chat/completions"), {"Content-Type: application/json"}, body, h2});
        EXPECT_EQ(r.status, 200) << h2 << r.error;
    }
    ASSERT_EQ(remote_.received().size(), 2u);
    for (const auto& got : remote_.received()) {
        EXPECT_TRUE(got.body == body) << got.body.size() << " bytes instead of " << body.size();
        boost::system::error_code ec;
        boost::json::parse(got.body, ec);
        EXPECT_FALSE(ec) << "the relayed body is not valid JSON";
    }
}

// Headers named in server.drop_request_headers stay behind, in any case.
TEST_F(Routing, ConfiguredHeadersAreDropped) {
    start("  upstream_url: \"" + remote_.url("/v1") +
          "\"\n  drop_request_headers: [X-Secret-Trace]\n");
    chat(user_body("gpt-x", "hi"), {"X-Secret-Trace: s", "X-Kept: k"});
    ASSERT_EQ(remote_.received().size(), 1u);
    EXPECT_EQ(remote_.received()[0].header("x-secret-trace"), nullptr);
    EXPECT_EQ(*remote_.received()[0].header("x-kept"), "k");
}

// Rate-limit headers and the request id come back; error statuses and non-JSON bodies pass
// through labelled as JSON.
TEST_F(Routing, ReplyHeadersAndPassThrough) {
    start_with("", "", "", "  drop_reply_headers: [X-Dropped-Here]\n");
    Reply limited = Reply::completion("x", 1, 1);
    limited.status = 429;
    limited.headers = {{"X-RateLimit-Remaining-Requests", "0"},
                       {"x-request-limit-tokens", "100"},
                       {"x-ratelimit-odd", "caf\xC3\xA9"},
                       {"x-requests-limit", "no"},
                       {"x-request-id", "req-42"},
                       {"retry-after", "2"},
                       {"retry-after-ms", "2000"},
                       {"openai-processing-ms", "7"},
                       {"anthropic-ratelimit-requests-remaining", "3"},
                       {"set-cookie", "a=b"},
                       {"x-should-retry", "false"},
                       {"x-new-provider-header", "kept"},
                       {"X-Dropped-Here", "1"},
                       {"alt-svc", "h3=\":443\""},
                       {"strict-transport-security", "max-age=31536000"},
                       {"access-control-allow-origin", "https://elsewhere"},
                       {"x-talvorin-routed-to", "spoofed"}};
    remote_.reply(limited);
    auto routed = chat(user_body("gpt-x", "hello"));
    EXPECT_EQ(routed.status, 429);
    EXPECT_EQ(routed.body, limited.body);
    EXPECT_EQ(routed.header("x-ratelimit-remaining-requests"), "0");
    EXPECT_EQ(routed.header("x-request-limit-tokens"), "100");
    EXPECT_FALSE(routed.has_header("x-ratelimit-odd"));
    // Every end-to-end header goes on, the ones no list names included.
    EXPECT_EQ(routed.header("x-requests-limit"), "no");
    EXPECT_EQ(routed.header("x-should-retry"), "false");
    EXPECT_EQ(routed.header("x-new-provider-header"), "kept");
    EXPECT_FALSE(routed.has_header("x-dropped-here"));
    EXPECT_FALSE(routed.has_header("alt-svc"));
    EXPECT_FALSE(routed.has_header("strict-transport-security"));
    EXPECT_EQ(routed.header("access-control-allow-origin"), "*");
    EXPECT_EQ(routed.header("x-talvorin-routed-to"), "remote");
    EXPECT_EQ(routed.header("x-talvorin-request-id"), "req-42");
    EXPECT_EQ(routed.header("x-request-id"), "req-42");
    EXPECT_EQ(routed.header("retry-after"), "2");
    EXPECT_EQ(routed.header("retry-after-ms"), "2000");
    EXPECT_EQ(routed.header("openai-processing-ms"), "7");
    EXPECT_EQ(routed.header("anthropic-ratelimit-requests-remaining"), "3");
    EXPECT_FALSE(routed.has_header("set-cookie"));
    EXPECT_TRUE(logged("Non-stream complete (model=gpt-x elapsed="));
    EXPECT_TRUE(logged("status=429 Too Many Requests)"));

    auto bypassed = chat(user_body("gpt-x", "hello"), {"x-talvorin-bypass: true"});
    EXPECT_EQ(bypassed.header("x-ratelimit-remaining-requests"), "0");
    EXPECT_EQ(bypassed.header("retry-after"), "2");
    EXPECT_FALSE(bypassed.has_header("x-talvorin-request-id"));

    Reply html;
    html.status = 502;
    html.content_type = "text/html";
    html.body = "<html>bad gateway</html>";
    remote_.reply(html);
    auto page = chat(user_body("gpt-x", "hello"));
    EXPECT_EQ(page.status, 502);
    EXPECT_EQ(page.body, html.body);
    EXPECT_EQ(page.header("content-type"), "application/json");
}

// Credentials written into an upstream URL never reach a reply, the log or /stats, and
// model names from clients cannot grow /stats or forge log lines.
TEST_F(Routing, NothingSecretOrForgedInWhatTheProxyWrites) {
    int dead = closed_port();
    start("  upstream_url: \"http://user:SECRETKEY@127.0.0.1:" + std::to_string(dead) +
          "/v1\"\n"
          "  max_client_model_names: 2\n");
    auto r = chat(user_body("gpt-x", "hello"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.find("SECRETKEY"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("***@127.0.0.1"), std::string::npos) << r.body;
    // Streams are counted per model before they are sent, so the dead upstream does not matter.
    for (int i = 0; i < 6; ++i) {
        chat(R"({"stream":true,"model":"client-model-)" + std::to_string(i) +
             R"(","messages":[{"role":"user","content":"hi"}]})");
    }
    chat(user_body("evil\\nERROR forged line\\u001b[31m", "hello"));
    std::string s = stats();
    EXPECT_EQ(s.find("SECRETKEY"), std::string::npos) << s;
    auto parsed = boost::json::parse(s);
    EXPECT_LE(parsed.at("per_model").as_object().size(), 3u) << s;
    EXPECT_TRUE(parsed.at("per_model").as_object().contains("other"));
    EXPECT_TRUE(logged("Chat completion request: model=evil\\x0aERROR forged line\\x1b[31m"));
    EXPECT_EQ(log().find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(log().find("\nERROR forged"), std::string::npos);
}

// The statistics after a scripted sequence match the expected counters exactly.
TEST_F(Routing, StatisticsAfterASequence) {
    start_with();
    local_.reply(Reply::completion("l", 10, 5));
    Reply remote = Reply::completion("r", 7, 3);
    remote.headers = {{"x-ratelimit-remaining-tokens", "900"}};
    remote_.reply(remote);
    chat(user_body("local-m", "hi"));                                // local: 10/5
    chat(user_body("gpt-x", "hello"));                               // remote: 7/3
    chat(user_body("gpt-x", "hello"), {"x-talvorin-bypass: true"});  // bypass: 7/3
    Reply bare;
    bare.body = "not json";
    remote_.reply(bare);
    chat(user_body("gpt-x", "hello"));                               // not JSON: not counted
    chat(user_body("gpt-x", "hello"), {"x-talvorin-bypass: true"});  // bypass, 0/0
    auto s = boost::json::parse(stats());
    struct Field {
        std::vector<std::string_view> path;
        std::int64_t value;
    };
    const Field fields[] = {
        {{"requests_processed"}, 5},
        {{"llm", "requests"}, 1},
        {{"llm", "input_tokens"}, 10},
        {{"llm", "output_tokens"}, 5},
        {{"llm", "total_tokens"}, 15},
        {{"remote", "requests"}, 1},
        {{"remote", "bypass_requests"}, 2},
        {{"remote", "input_tokens"}, 14},
        {{"remote", "output_tokens"}, 6},
        {{"remote", "total_tokens"}, 20},
        {{"remote", "stream_requests"}, 0},
        {{"per_model", "gpt-x", "requests"}, 3},
        {{"per_model", "gpt-x", "input_tokens"}, 14},
        {{"per_model", "gpt-x", "total_tokens"}, 20},
        {{"per_model", "local-m", "requests"}, 1},
        {{"per_model", "local-m", "output_tokens"}, 5},
    };
    for (const auto& f : fields) {
        const boost::json::value* v = &s;
        for (auto key : f.path) v = &v->at(key);
        EXPECT_EQ(v->as_int64(), f.value) << f.path.back();
    }
    EXPECT_EQ(s.at("per_model").at("gpt-x").at("rate_limits").at("x-ratelimit-remaining-tokens"),
              "900");
    EXPECT_TRUE(s.at("per_model").at("local-m").at("rate_limits").as_object().empty());
    EXPECT_EQ(s.at("local_llm").as_string(), local_.url("/v1/chat/completions"));
    EXPECT_EQ(s.at("upstream").as_string(), remote_.url("/v1"));
    EXPECT_EQ(s.at("upstreams").at(0).at("url").as_string(), keyed_.url("/api"));
}

}  // namespace
}  // namespace talvorin::test

namespace talvorin::test {
namespace {

// A reply too large to hold is relayed as it arrives (with its length over HTTP/1.1) and its
// usage still counted; one past server.max_reply_bytes is cut and counted as broken.
TEST_F(Routing, LargeRepliesAreRelayedAndCutAtTheLimit) {
    start("  upstream_url: \"" + remote_.url("/v1") + "\"\n  max_reply_bytes: 4194304\n");
    Reply big = Reply::completion(std::string(3 << 20, 'a'), 11, 7);
    remote_.reply(big);
    for (bool h2 : {false, true}) {
        auto r = http({"POST",
                       url("/v1/chat/completions"),
                       {"Content-Type: application/json"},
                       user_body("gpt-x", "hello"),
                       h2});
        EXPECT_EQ(r.status, 200) << h2 << r.error;
        EXPECT_TRUE(r.body == big.body) << h2 << " " << r.body.size();
        if (!h2) {
            EXPECT_EQ(r.header("content-length"), std::to_string(big.body.size()));
        }
    }
    auto s = boost::json::parse(stats());
    EXPECT_EQ(s.at("remote").at("input_tokens").as_int64(), 22);
    EXPECT_EQ(s.at("remote").at("output_tokens").as_int64(), 14);

    remote_.reply(Reply::completion(std::string(5 << 20, 'b'), 1, 1));
    auto cut = chat(user_body("gpt-x", "hello"));
    EXPECT_LT(cut.body.size(), std::size_t{5} << 20);
    EXPECT_FALSE(cut.error.empty());
    EXPECT_TRUE(logged("Non-stream reply ended early"));
    s = boost::json::parse(stats());
    EXPECT_EQ(s.at("remote").at("stream_mid_errors").as_int64(), 1);
    EXPECT_EQ(s.at("remote").at("input_tokens").as_int64(), 22);
    EXPECT_EQ(chat(user_body("gpt-x", "hello")).status, 200);
}

}  // namespace
}  // namespace talvorin::test
