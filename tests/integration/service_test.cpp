// The real binary's routes: methods, paths, cross-origin policy, Host guard, intake.
#include <gtest/gtest.h>
#include <csignal>
#include <thread>

#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

class Service : public ProxyTest {
protected:
    // This hides the base class's chat, hence the qualified call. The empty braces stand for no
    // extra headers, so a test can vary the content type alone.
    HttpReply chat(const std::string& body, const std::string& type = "application/json") {
        return ProxyTest::chat(body, {}, type);
    }
};

// The health body after the local endpoint's state, which carries a time.
constexpr std::string_view kHealthEnd =
    R"(,"service":"talvorin","status":"healthy","version":"0.1.0"})";

// Both ends of the body are matched and the value of "since" between them is left open. A local
// endpoint with a failure on record, or in a state other than "up", does not pass.
bool healthy(const std::string& body) {
    return body.starts_with(R"({"local_endpoint":{"consecutive_failures":0,"since":)") &&
           body.ends_with(R"(,"state":"up"})" + std::string(kHealthEnd));
}

TEST_F(Service, RoutesAnswerEveryMethodOverBothProtocols) {
    start(
        "upstreams:\n  - {name: a, url: u, models: [qwen2-vl-7b-instruct-q4_k_m, x, y]}\n"
        "  - {name: b, url: u2, models: [z]}\n");
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        auto r = http({method, url("/health"), {}, "", false});
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_TRUE(healthy(r.body)) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    auto h2 = http({"GET", url("/health"), {}, "", true});
    EXPECT_EQ(h2.status, 200) << h2.error;
    EXPECT_TRUE(healthy(h2.body)) << h2.body;
    auto models = http({"POST", url("/v1/models"), {}, "", true});
    // The exact text also fixes the order: the local model first, then the upstreams' models as
    // configured. The qwen2 model is listed under upstream a as well, yet appears once, owned by
    // talvorin-local.
    EXPECT_EQ(
        models.body,
        R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"talvorin-local"},{"created":1700000000,"id":"x","object":"model","owned_by":"a"},{"created":1700000000,"id":"y","object":"model","owned_by":"a"},{"created":1700000000,"id":"z","object":"model","owned_by":"b"}],"object":"list"})");
    // A trailing slash makes a different path, so known routes written with one get the same empty
    // 404 as an unknown path.
    for (const char* path : {"/nowhere", "/health/", "/v1/models/"}) {
        auto r = get(url(path));
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    // One model by its (percent-decoded) id; an unknown one gets a JSON error.
    for (const char* path : {"/v1/models/x", "/v1/models/%78"}) {
        // "/v1/models/" is 11 characters long, so path[11] is the first character of the id. The
        // encoded path (%78 is "x") is thus sent with the last flag true and the plain one with
        // false, as for h2 above.
        auto r = http({"GET", url(path), {}, "", path[11] == '%'});
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, R"({"created":1700000000,"id":"x","object":"model","owned_by":"a"})");
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // The id is decoded before it is looked up and quoted: "no%20such" appears in the message as
    // "no such".
    auto unknown = get(url("/v1/models/no%20such"));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(
        unknown.body,
        R"({"error":{"code":"model_not_found","message":"The model `no such` does not exist"}})");
    EXPECT_EQ(get(url("/health?x=1")).status, 200);
}

TEST_F(Service, OptionsAndCrossOriginPolicy) {
    start("  cors_allowed_origins: [\"https://app.example\"]\n");
    // OPTIONS is answered without regard to the route: "/nowhere" gets 200 here, while a GET of it
    // gets 404.
    for (const char* path : {"/v1/chat/completions", "/nowhere"}) {
        auto r = http({"OPTIONS", url(path), {"Access-Control-Request-Method: POST"}, "", false});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
        EXPECT_EQ(r.header("access-control-allow-headers"), "*");
        EXPECT_EQ(r.header("vary"),
                  "origin,access-control-request-method,access-control-request-headers");
    }
    // The three loopback origins pass with either scheme and with or without a port, though they
    // are not configured; only the last one comes from the setting.
    for (const char* origin :
         {"http://localhost:3000", "https://127.0.0.1", "http://[::1]:8", "https://app.example"}) {
        auto r = http({"GET", url("/health"), {std::string("Origin: ") + origin}, "", false});
        EXPECT_EQ(r.status, 200) << origin;
    }
    // The second origin merely begins with "localhost", so matching by prefix would let it in.
    // Browsers send "null" for a page with an opaque origin.
    for (const char* origin : {"https://evil.example", "http://localhost.evil.example", "null"}) {
        auto r = http({"OPTIONS",
                       url("/v1/chat/completions"),
                       {std::string("Origin: ") + origin},
                       "",
                       false});
        EXPECT_EQ(r.status, 403) << origin;
        EXPECT_EQ(r.body, "Origin not allowed");
        EXPECT_FALSE(r.has_header("access-control-allow-origin"));
    }
    // DNS rebinding: a foreign Host is refused on a loopback bind.
    auto rebinding = http({"GET", url("/stats"), {"Host: attacker.example:8080"}, "", false});
    EXPECT_EQ(rebinding.status, 403);
    EXPECT_EQ(rebinding.body, "Host not allowed");
    // The port in Host need not be the proxy's own: "localhost:1" is accepted for its name.
    EXPECT_EQ(http({"GET", url("/health"), {"Host: localhost:1"}, "", false}).status, 200);
}

TEST_F(Service, ChatIntakeRejectionsLeaveStatsUntouched) {
    start("  max_body_bytes: 1048576\n");
    // The whole stats text is kept, so a change in any field shows up in the comparison at the
    // end.
    std::string before = stats();
    struct Case {
        std::string body;
        std::string type;
        int status;
        std::string prefix;
    };
    // Each case reaches a different check. The large body is one byte over the limit (1048577
    // against 1048576) and all spaces, so without the limit it would fail as JSON instead. The
    // last case gets as far as 422, which shows that a "+json" type is accepted as JSON.
    const Case cases[] = {
        {R"({"model":"m","messages":[]})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {std::string(1024 * 1024 + 1, ' '), "application/json", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"{not json", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"model":"m","messages":"hi"})", "application/vnd.api+json", 422,
         "Failed to deserialize the JSON body into the target type: messages: "},
    };
    for (const auto& c : cases) {
        auto r = chat(c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.prefix;
        // rfind with position 0 looks for the prefix at the start only, so the rest of the
        // message, such as the parser's details, may vary.
        EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    EXPECT_EQ(stats(), before);
    // Together with the equality above, this shows that the count was zero and stayed there after
    // the four rejections.
    EXPECT_NE(before.find(R"("requests_processed":0)"), std::string::npos);
}

}  // namespace
}  // namespace talvorin::test
