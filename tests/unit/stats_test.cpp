// Statistics after a scripted sequence of operations, and the /stats rendering.
#include <gtest/gtest.h>

#include "server/stats.hpp"

namespace talvorin {
namespace {

TEST(Stats, FreshRendering) {
    Config config;
    Stats s;
    EXPECT_EQ(render_stats(s, 0, config),
              R"({"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},"local":{"input_tokens_estimated":0,"requests":0},"local_llm":"http://localhost:8081/v1/chat/completions","per_model":{},"remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1","upstreams":[]})");
}

TEST(Stats, ScriptedSequence) {
    Config config;
    config.upstreams.push_back({"up", "https://u/v1", "k", std::nullopt, {"b", "a"}});
    Stats s;
    s.record_llm("m", 10, 5);
    s.record_remote("M", 3, 4);
    s.record_bypass("m");
    s.remote_input_tokens += 1;
    s.model("m").input_tokens += 1;
    s.record_stream("M");
    s.add_stream_usage("M", false, 7, 3);
    s.record_llm_stream("m");
    s.add_stream_usage("m", true, 2, 2);
    s.stream_mid_errors += 1;
    std::vector<HeaderView> headers{{"X-RateLimit-Remaining-Requests", "99"},
                                    {"x-request-limit-reset", "1s"},
                                    {"x-ratelimit-remaining", "caf\xC3\xA9"},
                                    {"x-ratelimit", "1"},
                                    {"x-ratelimit-anything", "a\tb"}};
    s.record_rate_limits("M", headers);
    EXPECT_EQ(render_stats(s, 9, config),
              R"({"image_pipeline_enabled":true,"llm":{"input_tokens":10,"output_tokens":5,"requests":1,"stream_input_tokens":2,"stream_output_tokens":2,"stream_requests":1,"total_tokens":19},"local":{"input_tokens_estimated":0,"requests":0},"local_llm":"http://localhost:8081/v1/chat/completions","per_model":{"M":{"input_tokens":10,"output_tokens":7,"rate_limits":{"x-ratelimit-anything":"a\tb","x-ratelimit-remaining-requests":"99","x-request-limit-reset":"1s"},"requests":1,"stream_requests":1,"total_tokens":17},"m":{"input_tokens":13,"output_tokens":7,"rate_limits":{},"requests":2,"stream_requests":1,"total_tokens":20}},"remote":{"bypass_requests":1,"input_tokens":4,"output_tokens":4,"requests":1,"stream_input_tokens":7,"stream_mid_errors":1,"stream_output_tokens":3,"stream_requests":1,"total_input_tokens":11,"total_output_tokens":7,"total_tokens":18},"requests_processed":9,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1","upstreams":[{"has_api_key":true,"models":["b","a"],"name":"up","url":"https://u/v1","user_agent":null}]})");
}

}  // namespace
}  // namespace talvorin
