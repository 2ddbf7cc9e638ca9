// /metrics through the real binary: the Prometheus text checks with promtool, and after a
// scripted sequence of requests each figure is what that sequence makes it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

// Each sample line "name{labels} value" of an exposition, by "name{labels}".
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The format's HELP and TYPE lines start with '#', so only sample lines reach the parsing
        // below.
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space. Searching from the end keeps a label value that
        // contains spaces inside the key.
        auto space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

TEST_F(ProxyTest, MetricsAfterAScriptedSequence) {
    FakeModelServer local;
    FakeModelServer remote;
    // Both servers run the same script, so only the labels in /metrics tell which one answered. A
    // request in another protocol gets that protocol's reply; a chat gets 5/2 tokens when streamed
    // and 10/4 otherwise.
    auto script = [](const fake::Received& r) {
        if (auto other = fake::protocol_reply(r, 2)) return std::move(*other);
        if (fake::asks_for_stream(r.body)) return Reply::sse(2, 5, 2);
        Reply reply = Reply::completion("hi", 10, 4);
        // Only buffered chat replies carry this header; it is where the rate-limit figure of 99
        // for gpt-named comes from.
        reply.headers = {{"x-ratelimit-remaining-requests", "99"}};
        return reply;
    };
    local.reply_with(script);
    remote.reply_with(script);
    // The default upstream and the one called named are the same server. The second entry exists
    // to make gpt-named a configured model, which gives it a model label of its own, and to let
    // Messages requests through.
    start("  upstream_url: \"" + remote.url("/v1") + "\"\nllm:\n  endpoint: \"" +
          local.url("/v1/chat/completions") +
          "\"\n  model: local-m\nupstreams:\n  - {name: named, url: \"" + remote.url("/v1") +
          "\", models: [gpt-named], protocols: [chat, messages]}\n");
    auto body = [](const std::string& model, const std::string& words, bool stream) {
        return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
               R"(,"messages":[{"role":"user","content":")" + words + R"("}]})";
    };
    EXPECT_EQ(chat(body("local-m", "hello", false)).status, 200);         // local, 10/4
    EXPECT_EQ(chat(body("gpt-x", "list the files", false)).status, 200);  // fast local, 10/4
    EXPECT_EQ(chat(body("gpt-named", "design it", false)).status, 200);   // remote, 10/4
    EXPECT_EQ(chat(body("gpt-x", "design it", true)).status, 200);        // remote stream, 5/2
    // The bypass header gives this request its own route label, but its 10 input tokens still
    // count under the remote route.
    EXPECT_EQ(chat(body("gpt-x", "hi", false), {"x-talvorin-bypass: true"}).status, 200);
    EXPECT_EQ(post("/v1/messages", body("gpt-named", "design it", false)).status, 200);  // 12/5
    // The body is not valid JSON, so the request is refused before it has a route and is counted
    // under route="none".
    EXPECT_EQ(chat("{", {}).status, 400);

    // A stream is recorded when its body ends, which may be just after the client read it.
    HttpReply reply;
    // Waits up to 2 s (100 tries of 20 ms) for the second remote chat, the streamed one, to be
    // counted. If it never is, the last reply is kept and the checks below fail on its figures.
    for (int i = 0; i < 100; ++i) {
        reply = get(url("/metrics"));
        if (reply.body.find(R"(endpoint="chat",route="remote",status_class="2xx"} 2)") !=
            std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    dir_.write("metrics.txt", reply.body);
    // The shell supplies the redirect, and the relative file name works because the process runs
    // in the test's directory. A machine without promtool fails here instead of skipping the
    // check.
    Process promtool({"/bin/sh", "-c", "promtool check metrics < metrics.txt"}, dir_.path());
    EXPECT_EQ(promtool.wait(), 0) << "promtool (from the prometheus package): " << promtool.out()
                                  << promtool.err();

    auto m = samples(reply.body);
    // A missing sample gives -1, so the checks against 0 below also prove that the sample is
    // exported.
    auto at = [&](const std::string& key) { return m.count(key) ? m[key] : -1.0; };
    EXPECT_EQ(at(R"(talvorin_requests_total{endpoint="chat",route="local",status_class="2xx"})"),
              2);
    EXPECT_EQ(at(R"(talvorin_requests_total{endpoint="chat",route="remote",status_class="2xx"})"),
              2);
    EXPECT_EQ(at(R"(talvorin_requests_total{endpoint="chat",route="bypass",status_class="2xx"})"),
              1);
    EXPECT_EQ(
        at(R"(talvorin_requests_total{endpoint="messages",route="remote",status_class="2xx"})"), 1);
    EXPECT_EQ(at(R"(talvorin_requests_total{endpoint="chat",route="none",status_class="4xx"})"), 1);
    // Two local answers of 10 input tokens each. The second request named gpt-x, but its tokens
    // count under the model that served it.
    EXPECT_EQ(at(R"(talvorin_tokens_total{route="local",model="local-m",direction="input"})"), 20);
    EXPECT_EQ(at(R"(talvorin_tokens_total{route="local",model="local-m",direction="output"})"), 8);
    // gpt-named is configured; gpt-x is the client's and counts as "other".
    EXPECT_EQ(at(R"(talvorin_tokens_total{route="remote",model="gpt-named",direction="input"})"),
              10 + 12);
    // The streamed chat brings 5 and the bypassed one 10.
    EXPECT_EQ(at(R"(talvorin_tokens_total{route="remote",model="other",direction="input"})"),
              5 + 10);
    EXPECT_EQ(at(R"(talvorin_request_duration_seconds_count{endpoint="chat",route="local"})"), 2);
    // The +Inf bucket holds every observation, so it must equal the count above.
    EXPECT_EQ(
        at(R"(talvorin_request_duration_seconds_bucket{endpoint="chat",route="local",le="+Inf"})"),
        2);
    // Four requests went to the remote server, but the count matches the single streamed one.
    EXPECT_EQ(at(R"(talvorin_time_to_first_byte_seconds_count{route="remote"})"), 1);
    // Six of the seven requests were answered with 200; the refused one adds no overhead sample.
    EXPECT_EQ(at("talvorin_overhead_seconds_count"), 6);
    EXPECT_EQ(at(R"(talvorin_in_flight{route="remote"})"), 0);
    EXPECT_EQ(at("talvorin_local_endpoint_up"), 1);
    EXPECT_EQ(at(R"(talvorin_rate_limit_remaining{model="gpt-named",limit="requests"})"), 99);
    EXPECT_EQ(at(R"(talvorin_fallbacks_total{reason="local_unreachable"})"), 0);
    // The process figures vary by machine, so they get only plausible lower bounds.
    EXPECT_GT(at("process_resident_memory_bytes"), 1e6);
    EXPECT_GT(at("process_open_fds"), 3);
    EXPECT_GT(at("process_start_time_seconds"), 1.6e9);
}

}  // namespace
}  // namespace talvorin::test
