// Error kinds: display, status, code, the JSON body and the chain of causes.
#include <gtest/gtest.h>

#include "error.hpp"

namespace talvorin {
namespace {

TEST(ErrorKinds, StatusCodeAndDisplay) {
    struct Case {
        ErrorKind kind;
        int status;
        const char* code;
        const char* prefix;
    };
    const Case cases[] = {
        {ErrorKind::Json, 400, "JSON_ERROR", "JSON error: "},
        {ErrorKind::Llm, 502, "LLM_ERROR", "LLM inference error: "},
        {ErrorKind::Intent, 500, "INTENT_ERROR", "Intent classification error: "},
        {ErrorKind::Image, 422, "IMAGE_ERROR", "Image processing error: "},
        {ErrorKind::Timeout, 504, "TIMEOUT_ERROR", "Timeout error: "},
        {ErrorKind::InvalidRequest, 400, "INVALID_REQUEST", "Invalid request: "},
        {ErrorKind::Upstream, 502, "UPSTREAM_ERROR", "Upstream error: "},
        {ErrorKind::Routing, 500, "ROUTING_ERROR", "Routing error: "},
        {ErrorKind::ToolExecution, 500, "TOOL_EXECUTION_ERROR", "Tool execution error: "},
    };
    for (const auto& c : cases) {
        Error e(c.kind, "m");
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.display(), std::string(c.prefix) + "m");
    }
    Error config(ConfigError::validation("Invalid bind address: invalid socket address syntax"));
    EXPECT_EQ(config.status(), 500);
    EXPECT_EQ(config.code(), "CONFIG_ERROR");
    EXPECT_EQ(config.display(),
              "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
              "address syntax");
    EXPECT_EQ(config.debug(),
              R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    EXPECT_EQ(Error(IoError::os(98)).debug(),
              R"(Io(Os { code: 98, message: "Address already in use" }))");
    EXPECT_EQ(Error(HttpError{"x", {}}).status(), 502);
}

TEST(ErrorBody, CompactAndEscaped) {
    EXPECT_EQ(
        Error::upstream("Failed to call upstream: x").body(),
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: x"}})");
    EXPECT_EQ(Error::upstream("a\"b\\c\nd").body(),
              R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: a\"b\\c\nd"}})");
}

TEST(ErrorChain, ArrowsBetweenCauses) {
    HttpError http{"error sending request",
                   {"tcp connect error", "Connection refused (os error 111)"}};
    EXPECT_EQ(error_chain(http),
              "error sending request → tcp connect error → Connection refused (os error 111)");
    EXPECT_EQ(error_chain(Error::upstream("plain")), "Upstream error: plain");
    std::string chained = error_chain(Error(std::move(http)));
    EXPECT_EQ(chained,
              "HTTP request error: error sending request → error sending request → tcp connect "
              "error → Connection refused (os error 111)");
}

}  // namespace
}  // namespace talvorin
