// The official openai npm client, streaming and not, against the proxy and a fake upstream.
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

TEST_F(ProxyTest, OfficialOpenAiClientStreams) {
    fake::FakeModelServer remote;
    // The match is on the exact text, without a space after the colon, so it relies on the client
    // sending compact JSON.
    remote.reply_with([](const fake::Received& r) {
        return r.body.find("\"stream\":true") != std::string::npos
                   ? fake::Reply::sse(4, 9, 4)
                   : fake::Reply::completion("plain answer", 9, 2);
    });
    start("  upstream_url: \"" + remote.url("/v1") + "\"\n");
    // The script is named by its full path because node runs in the test's own directory.
    Process node({"/usr/bin/env", "node", std::string(TALVORIN_SOURCE_DIR) + "/tests/e2e/stream.mjs",
                  url("/v1"), "gpt-x"},
                 dir_.path());
    // A failed script stops the test here, before its output is parsed as JSON.
    ASSERT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.err();
    auto result = boost::json::parse(node.out());
    EXPECT_EQ(result.at("content").as_string(), "tok0 tok1 tok2 tok3 ");
    EXPECT_EQ(result.at("chunks").as_int64(), 5);
    EXPECT_EQ(result.at("usage").at("prompt_tokens").as_int64(), 9);
    EXPECT_EQ(result.at("plain").as_string(), "plain answer");
    // One streamed and one plain request. The assertion also guards the index below.
    ASSERT_EQ(remote.received().size(), 2u);
    EXPECT_EQ(*remote.received()[0].header("authorization"), "Bearer sk-test");
}

}  // namespace
}  // namespace talvorin::test
