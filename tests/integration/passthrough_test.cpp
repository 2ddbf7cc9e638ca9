// The /v1/ paths no model endpoint serves, through the real proxy: relayed byte for byte (method,
// query, body, type, credentials) to the upstream of their family, counted as "other", and a
// JSON 404 in the family's shape when the family has no upstream.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

// The fixture owns four fake servers, and a test sees the proxy from two sides: the reply the
// client gets and the requests a fake recorded. A test starts the proxy once, through start_with
// or directly through start, before it sends anything.
class Passthrough : public ProxyTest {
protected:
    // Builds the configuration as YAML text, so the pieces must fit by indentation: server_extra
    // lands right after upstream_url and needs the same two spaces and a closing newline, while
    // upstreams is appended last, at top level, and may carry further sections such as guard.
    void start_with(const std::string& upstreams, const std::string& server_extra = "") {
        start("  upstream_url: \"" + openai_.url("/v1") + "\"\n" + server_extra +
              "llm:\n  endpoint: \"" + local_.url("/v1/chat/completions") +
              "\"\n  model: local-m\n" + upstreams);
        for (auto* f : {&openai_, &anthropic_, &images_, &local_}) {
            // All four fakes share this handler, so a reply alone doesn't show who answered; tests
            // look at received() of a particular fake for that. The body echoes method and target:
            // GET /v1/files yields {"id":"obj_1","seen":"GET /v1/files"}.
            f->reply_with([](const fake::Received& r) {
                Reply reply;
                // A 201 for everything but DELETE makes a relayed status distinguishable from a
                // fixed 200.
                reply.status = r.method == "DELETE" ? 200 : 201;
                reply.headers = {{"x-request-id", "up-1"}, {"x-should-retry", "false"}};
                reply.body = R"({"id":"obj_1","seen":")" + r.method + " " + r.target + "\"}";
                return reply;
            });
        }
    }
    // An entry without api_key: the client's own x-api-key value is what this upstream should see.
    // The text is a list item, so an "upstreams:" line must come before it.
    std::string anthropic_upstream() {
        return "  - {name: anthropic, url: \"" + anthropic_.url("/v1") +
               "\", protocols: [messages], auth_header: x-api-key, models: [\"claude-*\"]}\n";
    }
    // This entry has an api_key, so the client's bearer token is expected to be replaced by
    // sk-img.
    std::string images_upstream() {
        return "  - {name: images, url: \"" + images_.url("/v1") +
               "\", api_key: sk-img, models: [img-model]}\n";
    }

    FakeModelServer openai_;
    FakeModelServer anthropic_;
    FakeModelServer images_;
    FakeModelServer local_;
};

// Each method and family reaches its upstream with the client's bytes and credentials.
TEST_F(Passthrough, EveryOtherPathGoesToItsFamily) {
    start_with("upstreams:\n" + anthropic_upstream() + images_upstream());
    // The body mixes CRLF line ends with a bare newline after the JSON line, so normalising or
    // re-encoding it on the way would fail the comparison below.
    const std::string multipart =
        "--b\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nbatch\r\n--b\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.jsonl\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n{\"x\":1}\n\r\n--b--\r\n";
    struct Case {
        std::string method;
        std::string path;
        std::string type;
        std::string body;
        FakeModelServer* served_by;
        std::string credential;  // the header the upstream must see, "name: value"
    };
    // GET and DELETE have no body to name a model, so the path alone picks their family. For a
    // POST the model can matter: img-model is listed by the images entry and goes there, while
    // omni is listed nowhere and goes to upstream_url.
    const Case cases[] = {
        {"POST", "/v1/messages/batches", "application/json",
         R"({"requests":[{"custom_id":"a","params":{"model":"claude-x","max_tokens":8,"messages":[]}}]})",
         &anthropic_, "x-api-key: client-ant"},
        {"GET", "/v1/messages/batches/b_1?limit=2", "", "", &anthropic_, "x-api-key: client-ant"},
        {"DELETE", "/v1/messages/batches/b_1", "", "", &anthropic_, "x-api-key: client-ant"},
        {"POST", "/v1/files", "multipart/form-data; boundary=b", multipart, &openai_,
         "authorization: Bearer client"},
        {"GET", "/v1/responses/resp_1?include[]=x", "", "", &openai_,
         "authorization: Bearer client"},
        {"POST", "/v1/images/generations", "application/json",
         R"({"model":"img-model","prompt":"a cat"})", &images_, "authorization: Bearer sk-img"},
        {"POST", "/v1/moderations", "application/json", R"({"model":"omni","input":"x"})", &openai_,
         "authorization: Bearer client"},
        {"PATCH", "/v1/audio/voices/v_1", "application/json", R"({"name":"n"})", &openai_,
         "authorization: Bearer client"},
    };
    // Counts what was sent, to compare with the proxy's own counter: 8 cases, each with h2 off and
    // on, make 16.
    int n = 0;
    for (const auto& c : cases) {
        for (bool h2 : {false, true}) {
            // The fakes keep their records across iterations, so the check below is on growth, not
            // on a total.
            auto before = c.served_by->received().size();
            // Both client credentials go out with every request, so the one that arrives is the
            // proxy's choice. The route header says local, yet it must neither change the
            // destination nor reach the upstream.
            std::vector<std::string> headers{"Authorization: Bearer client",
                                             "x-api-key: client-ant", "anthropic-beta: b1",
                                             "x-talvorin-route: local"};
            if (!c.type.empty()) headers.push_back("Content-Type: " + c.type);
            auto r = http({c.method, url(c.path), headers, c.body, h2});
            ++n;
            int want = c.method == "DELETE" ? 200 : 201;
            EXPECT_EQ(r.status, want) << c.method << " " << c.path << " " << r.body;
            EXPECT_EQ(r.body, R"({"id":"obj_1","seen":")" + c.method + " " + c.path + "\"}");
            EXPECT_EQ(r.header("x-should-retry"), "false") << c.path;
            EXPECT_EQ(r.header("x-request-id"), "up-1");
            auto got = c.served_by->received();
            // Growth by exactly one also rules out a repeated send. It is an ASSERT because
            // got.back() needs a non-empty vector.
            ASSERT_EQ(got.size(), before + 1) << c.path;
            const auto& seen = got.back();
            EXPECT_EQ(seen.method, c.method);
            EXPECT_EQ(seen.target, c.path);
            EXPECT_EQ(seen.body, c.body) << c.path;
            if (!c.type.empty()) {
                EXPECT_EQ(*seen.header("content-type"), c.type);
            }
            // For "x-api-key: client-ant" the colon is at index 9, so the name is the first 9
            // characters and the value starts at 11.
            auto colon = c.credential.find(": ");
            const std::string* cred = seen.header(c.credential.substr(0, colon));
            ASSERT_NE(cred, nullptr) << c.path;
            EXPECT_EQ(*cred, c.credential.substr(colon + 2)) << c.path;
            EXPECT_EQ(*seen.header("anthropic-beta"), "b1");
            EXPECT_EQ(seen.header("x-talvorin-route"), nullptr);
        }
    }
    EXPECT_TRUE(local_.requests().empty());
    auto s = boost::json::parse(stats());
    EXPECT_EQ(s.at("endpoints").at("other").as_int64(), n);
    EXPECT_EQ(s.at("endpoints").at("chat").as_int64(), 0);
    auto metrics = get(url("/metrics")).body;
    // The match stops at the closing brace, so this proves that the labelled series exists, not
    // what its value is.
    EXPECT_NE(metrics.find(
                  R"(talvorin_requests_total{endpoint="other",route="remote",status_class="2xx"})"),
              std::string::npos);
    EXPECT_TRUE(logged("Pass-through request: POST /v1/files → "));
    // The request carried ?limit=2, but the logged path ends at b_1: the query string is left out
    // of the log line.
    EXPECT_TRUE(logged("Pass-through complete (GET /v1/messages/batches/b_1 elapsed="));
    EXPECT_EQ(log().find("client-ant"), std::string::npos);
}

// What stays the proxy's own, what has no upstream, and the switch that turns it off.
TEST_F(Passthrough, WhatIsNotPassedThrough) {
    // upstream_url is still set and would take /v1/files, but it is no fallback for the Messages
    // family.
    start_with("upstreams: []\n");
    // No upstream speaks Messages: a 404 in Anthropic's shape; the rest in the proxy's.
    auto batches = post("/v1/messages/batches", "{}");
    EXPECT_EQ(batches.status, 404);
    auto b = boost::json::parse(batches.body);
    EXPECT_EQ(b.at("type"), "error");
    EXPECT_EQ(b.at("error").at("type"), "not_found_error");
    EXPECT_TRUE(
        logged("Pass-through refused: 404 Not Found (No upstream serves /v1/messages/batches)"));
    // HEAD is refused even though the family of /v1/files has an upstream; the empty record at the
    // end of the test shows that it was not relayed.
    auto head = http({"HEAD", url("/v1/files"), {}, "", false});
    EXPECT_EQ(head.status, 405);
    // The model list stays the proxy's own; paths outside /v1/ keep their empty 404.
    auto models = get(url("/v1/models/local-m"));
    EXPECT_EQ(models.status, 200);
    // The fake would have answered 201 with obj_1, so this text shows that the proxy built the
    // list itself.
    EXPECT_NE(models.body.find("talvorin-local"), std::string::npos);
    auto outside = get(url("/v2/files"));
    EXPECT_EQ(outside.status, 404);
    EXPECT_EQ(outside.body, "");
    EXPECT_TRUE(openai_.received().empty());
}

TEST_F(Passthrough, TurnedOff) {
    // Without this setting the same path is relayed. Switched off, it gets the empty 404 of a path
    // outside /v1/, not the JSON one.
    start_with("upstreams: []\n", "  passthrough: false\n");
    auto r = get(url("/v1/files"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(openai_.received().empty());
}

// An upstream that cannot be reached answers 502 in the family's shape.
TEST_F(Passthrough, UnreachableUpstream) {
    int closed = closed_port();
    // Calls start directly because start_with always points upstream_url at a running fake.
    start("  upstream_url: \"http://127.0.0.1:" + std::to_string(closed) + "/v1\"\n");
    auto r = get(url("/v1/files"));
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("UPSTREAM_ERROR"), std::string::npos) << r.body;
    EXPECT_TRUE(logged("Pass-through failed (GET /v1/files"));
}

// A passed-through body is scanned as model requests are: a batch's secret reaches the upstream
// as its placeholder, a blocking rule keeps the body from leaving.
TEST_F(Passthrough, SecretsInPassedThroughBodies) {
    start_with("upstreams: []\n");
    const std::string key =
        "AKIA"
        "Q3EGRTTKZQ7XWPLM";
    // The secret sits in requests[0].params.messages[0].content, so a look at the top-level fields
    // alone would miss it.
    const std::string batch =
        R"({"requests":[{"custom_id":"a","params":{"model":"gpt-x","messages":[{"role":"user","content":"use )" +
        key + R"("}]}}]})";
    auto r = post("/v1/batches", batch, {"Authorization: Bearer client"});
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("x-talvorin-guard"), "redacted=1");
    ASSERT_EQ(openai_.received().size(), 1u);
    const std::string sent = openai_.received()[0].body;
    // The two checks belong together: the key is gone, and a placeholder stands in the body rather
    // than a gap.
    EXPECT_EQ(sent.find(key), std::string::npos) << sent;
    EXPECT_NE(sent.find("TALVORIN_SECRET_"), std::string::npos);
    EXPECT_TRUE(logged("Guard: secrets in a passed-through request"));
    EXPECT_EQ(log().find(key), std::string::npos);
}

TEST_F(Passthrough, BlockedSecretIsNotSent) {
    // The guard section can ride on the upstreams argument because both are top-level keys.
    start_with("upstreams: []\nguard:\n  action: block\n");
    const std::string key =
        "AKIA"
        "Q3EGRTTKZQ7XWPLM";
    auto r = post("/v1/files", R"({"note":")" + key + R"("})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("x-talvorin-guard"), "blocked");
    EXPECT_NE(r.body.find("SECRET_DETECTED"), std::string::npos) << r.body;
    // The refusal goes back to the client, and it must not repeat the key it complains about.
    EXPECT_EQ(r.body.find(key), std::string::npos);
    EXPECT_TRUE(openai_.received().empty());
}

}  // namespace
}  // namespace talvorin::test
