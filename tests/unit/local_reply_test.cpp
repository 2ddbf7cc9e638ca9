// Reading a local server's stream opening and its error messages, and the breaker's rule for
// what a status says.
#include <gtest/gtest.h>

#include "server/local_endpoint.hpp"
#include "server/local_reply.hpp"

namespace talvorin {
namespace {

using Kind = StreamOpening::Kind;

// Each opening as servers send them, whole or cut before its event ends.
TEST(LocalReply, FirstEventDecidesTheOpening) {
    struct Case {
        const char* bytes;
        bool ended;
        Kind kind;
        const char* message;
    };
    const Case cases[] = {
        // llama-server b4748: an `error:` line inside the 200, then [DONE].
        {"error: {\"code\":400,\"message\":\"the request exceeds the available context "
         "size\",\"type\":\"invalid_request_error\"}\n\ndata: [DONE]\n\n",
         false, Kind::Error, "the request exceeds the available context size"},
        // Later builds and other servers: a data event holding "error".
        {"data: {\"error\":{\"code\":400,\"message\":\"too long\",\"type\":"
         "\"exceed_context_size_error\"}}\n\n",
         false, Kind::Error, "too long"},
        {"event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
         "\"message\":\"Overloaded\"}}\n\n",
         false, Kind::Error, "Overloaded"},
        {"data: {\"error\":\"plain words\"}\r\n\r\n", false, Kind::Error, "plain words"},
        {"error: not json\n\n", false, Kind::Error, "not json"},
        // Content, after comments and field-only events.
        {": ping\n\nretry: 100\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n",
         false, Kind::Content, ""},
        {"data: [DONE]\n\n", false, Kind::Content, ""},
        // Not decided until the event ends.
        {"data: {\"error\":{\"message\":\"cut", false, Kind::NeedMore, ""},
        {"error: {\"message\":\"x\"}\n", false, Kind::NeedMore, ""},
        {"", false, Kind::NeedMore, ""},
        // The body ended: what came decides.
        {"", true, Kind::Empty, ""},
        {"\n\n", true, Kind::Empty, ""},
        {"error: {\"message\":\"last words\"}", true, Kind::Error, "last words"},
        {"{\"id\":\"not a stream\"}", true, Kind::Content, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto opening = read_opening(c.bytes, c.ended);
        EXPECT_EQ(opening.kind, c.kind);
        EXPECT_EQ(opening.message, c.message);
    }
    // Held bytes without a whole event are relayed once they pass the limit.
    std::string comment = ": " + std::string(kOpeningLimit, 'x');
    EXPECT_EQ(read_opening(comment, false).kind, Kind::Content);
}

TEST(LocalReply, RefusalsTellTheirReasonAndTheServersWords) {
    struct Case {
        int status;
        const char* body;
        FallbackReason reason;
        const char* detail;
    };
    const Case cases[] = {
        {500,
         R"({"error":{"code":500,"message":"tools param requires --jinja flag","type":"server_error"}})",
         FallbackReason::LocalStatus,
         "500 Internal Server Error: tools param requires --jinja flag"},
        {500, R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"x"}})",
         FallbackReason::ContextOverflow,
         "500 Internal Server Error: Context size has been exceeded."},
        {400, R"({"error":{"message":"prompt exceeds the context"}})",
         FallbackReason::ContextOverflow, "400 Bad Request: prompt exceeds the context"},
        {404, "Not Found\n", FallbackReason::LocalStatus, "404 Not Found: Not Found"},
        {422, R"({"detail":"bad field"})", FallbackReason::LocalStatus,
         "422 Unprocessable Entity: bad field"},
        {502, "", FallbackReason::LocalStatus, "502 Bad Gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = local_refusal(c.status, c.body);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.detail, c.detail);
    }
    EXPECT_EQ(event_refusal("the request exceeds the available context size").reason,
              FallbackReason::ContextOverflow);
    EXPECT_EQ(server_message("\xff bytes"), "\xEF\xBF\xBD bytes");
    EXPECT_EQ(local_refusal(500, std::string(2000, 'a')).detail.size() < 600, true);
}

// A doubtful reply asks for one health check at a time; only a failed check counts.
TEST(LocalReply, DoubtfulRepliesCountOnlyByAFailedCheck) {
    LlmConfig config;
    config.failure_threshold = 2;
    LocalEndpoint ep(config);
    using Next = LocalEndpoint::Next;
    EXPECT_EQ(ep.report(LocalEndpoint::Outcome::Doubtful), Next::CheckHealth);
    EXPECT_EQ(ep.report(LocalEndpoint::Outcome::Doubtful), Next::Nothing);  // one at a time
    ep.check_result(true);
    EXPECT_EQ(ep.snapshot().consecutive_failures, 0u);
    EXPECT_EQ(ep.report(LocalEndpoint::Outcome::Doubtful), Next::CheckHealth);
    ep.check_result(false);
    EXPECT_EQ(ep.snapshot().consecutive_failures, 1u);
    EXPECT_TRUE(ep.snapshot().up);
    (void)ep.report(LocalEndpoint::Outcome::NotServing);
    EXPECT_FALSE(ep.snapshot().up);
    // A served reply closes the breaker, and asks the server again what it is.
    EXPECT_EQ(ep.report(LocalEndpoint::Outcome::Served), Next::Rediscover);
    EXPECT_EQ(ep.report(LocalEndpoint::Outcome::Served), Next::Nothing);
}

}  // namespace
}  // namespace talvorin
