// Streaming chat requests through the real proxy: relay, usage, fallbacks, failures and the
// upstream probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json/parse.hpp>

#include <vector>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

// Splices `text` and `extra` in unescaped, so both must already be valid inside JSON. `extra`
// lands between the messages array and the closing brace and has to bring its own leading comma.
std::string stream_body(const std::string& model, const std::string& text,
                        const std::string& extra = "") {
    return R"({"model":")" + model + R"(","stream":true,"messages":[{"role":"user","content":")" +
           text + R"("}])" + extra + "}";
}

// The fake's chunks end to end, which is what a client that set stream_options itself should
// receive.
std::string joined(const Reply& r) {
    std::string s;
    for (auto& c : r.chunks) s += c;
    return s;
}

// What a client that did not ask for usage sees: the stream without its usage chunk.
std::string without_usage(const Reply& r) {
    std::string s;
    for (auto& c : r.chunks) {
        // The match is textual and drops the whole chunk, so the usage must sit in a chunk of its
        // own. Usage in a chunk with no "choices" key, as in RepeatedUsageCountsOnce, would be
        // kept.
        if (c.find(R"("choices":[],"usage")") == std::string::npos) s += c;
    }
    return s;
}

// The body the proxy sends for a client stream without stream_options: one insertion.
std::string with_usage(const std::string& body) {
    // Cuts the last character and puts it back behind the new key, so `{"a":1}` becomes
    // `{"a":1,"stream_options":{"include_usage":true}}`. The body must therefore end exactly in
    // its closing brace, with no trailing whitespace.
    return body.substr(0, body.size() - 1) + R"(,"stream_options":{"include_usage":true}})";
}

class Streaming : public ProxyTest {
protected:
    void start_with(const std::string& server_extra = "", std::string local_endpoint = "",
                    std::string upstream_url = "") {
        if (local_endpoint.empty()) local_endpoint = local_.url("/v1/chat/completions");
        if (upstream_url.empty()) upstream_url = remote_.url("/v1");
        // The classifier alone routes these streams (no rules), and the estimate alone cuts
        // them: what they test is the relay.
        start(server_extra + "  upstream_url: \"" + upstream_url + "\"\nllm:\n  endpoint: \"" +
              local_endpoint +
              "\"\n  model: local-m\n  max_context: 400\n  tokenizer: bytes\nrouting:\n  rules: "
              "[]\n");
    }
    FakeModelServer local_;
    FakeModelServer remote_;
};

// A remote stream reaches the client unchanged with the fixed headers, the upstream gets
// include_usage, the usage chunk it caused is read but not relayed, and the usage lands in
// the remote stream counters.
TEST_F(Streaming, RelaysRemoteStreamAndCountsUsage) {
    start_with();
    Reply sse = Reply::sse(6, 12, 5);
    sse.delay_chunk = std::chrono::milliseconds(5);
    sse.headers = {{"x-ratelimit-remaining-requests", "41"}, {"x-request-id", "r1"}};
    remote_.reply(sse);
    auto r = chat(stream_body("gpt-x", "hello"), {"x-talvorin-bypass: true"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, without_usage(sse));
    // Shows that the fake stream really held a usage chunk. Without this check the comparison
    // above would also pass if without_usage() had found nothing to remove.
    EXPECT_NE(r.body, joined(sse));
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.header("x-accel-buffering"), "no");
    EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "41");
    EXPECT_EQ(r.header("x-request-id"), "r1");
    EXPECT_FALSE(r.has_header("x-talvorin-request-id"));
    // Stops the test here when the count is wrong, since the next line indexes the first request.
    ASSERT_EQ(remote_.received().size(), 1u);
    EXPECT_EQ(remote_.received()[0].body, with_usage(stream_body("gpt-x", "hello")));
    EXPECT_TRUE(logged("Stream complete (model=gpt-x elapsed="));
    // The logged byte count is that of the body the client received, without the usage chunk that
    // was held back.
    EXPECT_TRUE(logged("bytes=" + std::to_string(r.body.size()) + ")"));
    auto s = boost::json::parse(stats());
    EXPECT_EQ(s.at("remote").at("stream_requests").as_int64(), 1);
    EXPECT_EQ(s.at("remote").at("stream_input_tokens").as_int64(), 12);
    EXPECT_EQ(s.at("remote").at("stream_output_tokens").as_int64(), 5);
    // Input and output together: 12 + 5 = 17.
    EXPECT_EQ(s.at("remote").at("total_tokens").as_int64(), 17);
    auto m = s.at("per_model").at("gpt-x");
    EXPECT_EQ(m.at("stream_requests").as_int64(), 1);
    // Streams have their own counter per model, and the plain request count stays at 0.
    EXPECT_EQ(m.at("requests").as_int64(), 0);
    EXPECT_EQ(m.at("input_tokens").as_int64(), 12);
    EXPECT_EQ(m.at("rate_limits").at("x-ratelimit-remaining-requests").as_string(), "41");

    // The client's stream_options go out unchanged; a client that asked for usage gets it.
    for (const char* options : {R"(,"stream_options":{"include_usage":false})",
                                R"(,"stream_options":{"include_usage":true})"}) {
        std::string body = stream_body("gpt-x", "hello", options);
        auto asked = chat(body);
        EXPECT_EQ(remote_.received().back().body, body);
        // With include_usage false the usage chunk is relayed too, as the fake sends it
        // regardless: the proxy holds back usage only when it added the option itself.
        EXPECT_EQ(asked.body, joined(sse));
    }
}

// Cumulative usage reported twice counts once, by its last figures.
TEST_F(Streaming, RepeatedUsageCountsOnce) {
    start_with();
    Reply sse;
    sse.content_type = "text/event-stream";
    // The prompt figure repeats and the completion figure grows from 1 to 4. Adding the two
    // reports up would give 20 and 5 instead of the expected 10 and 4.
    sse.chunks = {"data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":1}}\n\n",
                  "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":4}}\n\n",
                  "data: [DONE]\n\n"};
    remote_.reply(sse);
    chat(stream_body("gpt-x", "hello"));
    auto s = boost::json::parse(stats());
    EXPECT_EQ(s.at("remote").at("stream_input_tokens").as_int64(), 10);
    EXPECT_EQ(s.at("remote").at("stream_output_tokens").as_int64(), 4);
}

// A fast-routed stream goes to the local model, truncated, and counts as a local stream.
TEST_F(Streaming, FastRouteToLocal) {
    start_with();
    Reply sse = Reply::sse(2, 3, 4);
    local_.reply(sse);
    std::string body = R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":")" +
                       std::string(700, 'z') + R"("},{"role":"user","content":"list the files"}]})";
    auto r = chat(body);
    EXPECT_EQ(r.body, without_usage(sse));
    ASSERT_EQ(local_.requests().size(), 1u);
    EXPECT_EQ(
        local_.requests()[0].body,
        R"({"model":"local-m","stream":true,"messages":[{"role":"user","content":"list the files"}],"stream_options":{"include_usage":true}})");
    EXPECT_TRUE(logged("Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/2"));
    auto s = boost::json::parse(stats());
    EXPECT_EQ(s.at("llm").at("stream_requests").as_int64(), 1);
    EXPECT_EQ(s.at("llm").at("stream_input_tokens").as_int64(), 3);
    EXPECT_EQ(s.at("per_model").at("local-m").at("stream_requests").as_int64(), 1);
    EXPECT_TRUE(remote_.received().empty());
}

// Local model unreachable: fallback A sends the untruncated request under the client's model.
TEST_F(Streaming, FallbackWhenLocalUnreachable) {
    start_with("", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions");
    Reply sse = Reply::sse(2, 1, 1);
    sse.status = 503;
    remote_.reply(sse);
    std::string body = R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":")" +
                       std::string(700, 'z') + R"("},{"role":"user","content":"list the files"}]})";
    auto r = chat(body, {"Authorization: Bearer c"});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, without_usage(sse));
    ASSERT_EQ(remote_.received().size(), 1u);
    EXPECT_EQ(remote_.received()[0].body, with_usage(body));
    EXPECT_EQ(*remote_.received()[0].header("authorization"), "Bearer c");
    EXPECT_TRUE(logged("Local LLM stream failed (model=gpt-x elapsed="));
    EXPECT_TRUE(logged("— falling back to remote"));
}

// A local 400 about the context goes to fallback B; other 400s come back as JSON.
TEST_F(Streaming, ContextOverflowFallback) {
    start_with();
    Reply overflow;
    overflow.status = 400;
    overflow.body = R"({"error":"request exceeds the context window"})";
    local_.reply(overflow);
    Reply sse = Reply::sse(2, 5, 5);
    remote_.reply(sse);
    // Naming the local model sends the request to the local endpoint without any fast routing.
    auto r = chat(stream_body("local-m", "hello"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, without_usage(sse));
    ASSERT_EQ(remote_.received().size(), 1u);
    // The fallback keeps the model name local-m, and as the client sent no credentials the log
    // below reports auth_source=none.
    EXPECT_EQ(remote_.received()[0].body, with_usage(stream_body("local-m", "hello")));
    EXPECT_TRUE(logged("Local LLM 400 (model=local-m): " + overflow.body));
    EXPECT_TRUE(logged("Context overflow — falling back to remote for model=local-m"));
    EXPECT_TRUE(logged("Fallback request: url=" + remote_.url("/v1/chat/completions") +
                       " model=local-m auth_source=none"));
    EXPECT_TRUE(logged("Fallback to remote succeeded: status=200 OK"));

    // The second text holds just the word "Context" and still counts as an ordinary 400, so that
    // word alone does not set off the fallback.
    for (const char* text : {R"({"error":"bad temperature"})", R"({"error":"Context"})"}) {
        Reply plain;
        plain.status = 400;
        plain.body = text;
        local_.reply(plain);
        auto p = chat(stream_body("local-m", "hello"));
        EXPECT_EQ(p.status, 400);
        EXPECT_EQ(p.body, text);
        // The client asked for a stream, but a local 400 that is not retried is answered as a
        // plain JSON reply.
        EXPECT_EQ(p.header("content-type"), "application/json");
    }
    // Still the one request from the overflow above, so neither of the plain 400s reached the
    // remote.
    EXPECT_EQ(remote_.received().size(), 1u);

    // The loop left an ordinary 400 in the local fake, so the overflow reply has to be set again
    // to reach the fallback.
    local_.reply(overflow);
    Reply refused;
    refused.status = 401;
    refused.body = R"({"error":"no key"})";
    remote_.reply(refused);
    auto failed = chat(stream_body("local-m", "hello"));
    // When the fallback fails as well, the client sees the remote's 401 and its body, not the
    // local 400 that led to it.
    EXPECT_EQ(failed.status, 401);
    EXPECT_EQ(failed.body, refused.body);
    EXPECT_TRUE(
        logged("Fallback to remote failed: status=401 Unauthorized body={\"error\":\"no key\"}"));
}

// A remote error status is streamed back with its headers and logged.
TEST_F(Streaming, RemoteErrorStatusStreamed) {
    start_with();
    Reply limited;
    limited.status = 429;
    limited.body = R"({"error":"slow down"})";
    limited.headers = {{"x-ratelimit-reset-requests", "2s"}};
    remote_.reply(limited);
    auto r = chat(stream_body("gpt-x", "hello"));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, limited.body);
    // The body is JSON, yet the reply keeps the stream content type, because a remote error goes
    // through the same relay as a successful stream. Local 400s differ, see
    // ContextOverflowFallback.
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("x-ratelimit-reset-requests"), "2s");
    EXPECT_TRUE(logged(
        "Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-x local=false)"));
    // Rate-limit headers are recorded from error replies too, not just from successful ones.
    EXPECT_NE(stats().find(R"("x-ratelimit-reset-requests":"2s")"), std::string::npos);
}

// An upstream body that breaks mid-way aborts the client's body and is counted.
TEST_F(Streaming, MidStreamBreak) {
    start_with();
    Reply broken = Reply::sse(3, 1, 1);
    // Without its last chunk the stream is unfinished when the connection breaks.
    broken.chunks.pop_back();
    broken.break_after_chunks = true;
    remote_.reply(broken);
    auto r = chat(stream_body("gpt-x", "hello"));
    // The reply has already begun when the upstream breaks, so the client notices a transport
    // error instead of an error status.
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(logged("Stream mid-response disconnect (model=gpt-x elapsed="));
    // Both flags false set a broken body apart from a failed connect and from the idle time-out
    // tested below.
    EXPECT_TRUE(logged("connect=false timeout=false)"));
    EXPECT_NE(stats().find(R"("stream_mid_errors":1)"), std::string::npos);
}

// A stream that keeps sending outlasts the overall limit; one that stalls ends by its idle
// limit with the mid-response line (timeout=true) and is counted.
TEST_F(Streaming, StreamsEndByTheirPausesNotTheirLength) {
    // Both limits are one second, so the pause between chunks alone decides which of the two
    // streams survives.
    start_with("  upstream_timeout_secs: 1\n  upstream_idle_timeout_secs: 1\n");
    Reply trickle = Reply::sse(6, 1, 1);
    // Each pause of 300 ms is well inside the idle limit, while six of them add up to about 1.8 s
    // and pass the overall limit.
    trickle.delay_chunk = std::chrono::milliseconds(300);
    remote_.reply(trickle);
    auto whole = chat(stream_body("gpt-x", "hello"));
    EXPECT_TRUE(whole.error.empty()) << whole.error;
    EXPECT_NE(whole.body.find("data: [DONE]"), std::string::npos);

    Reply stalled = Reply::sse(3, 1, 1);
    // One pause of 2.5 s is longer than the idle limit of 1 s.
    stalled.delay_chunk = std::chrono::milliseconds(2500);
    remote_.reply(stalled);
    auto cut = chat(stream_body("gpt-x", "hello"));
    EXPECT_FALSE(cut.error.empty());
    // What arrived before the stall has been passed on and not held back until the end.
    EXPECT_NE(cut.body.find("tok0"), std::string::npos);
    EXPECT_TRUE(logged("Stream mid-response disconnect (model=gpt-x"));
    EXPECT_TRUE(logged("no reply bytes for 1 s"));
    EXPECT_TRUE(logged("timeout=true)"));
    // Exactly 1, so the slow but complete stream before it was not counted as an error.
    EXPECT_NE(stats().find(R"("stream_mid_errors":1)"), std::string::npos);
}

// A client that goes away mid-stream costs nothing: no counter, and the proxy keeps serving.
TEST_F(Streaming, ClientDisconnectMidStream) {
    start_with();
    Reply slow = Reply::sse(50, 1, 1);
    // Fifty chunks 50 ms apart keep the upstream sending for about 2.5 s, far beyond the moment
    // the client leaves.
    slow.delay_chunk = std::chrono::milliseconds(50);
    remote_.reply(slow);
    // A bare socket, because chat() returns only once the whole reply is in and could not leave
    // halfway.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string body = stream_body("gpt-x", "hello");
    std::string req =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[512];
    // Waits for the first reply bytes, so that the close below falls in the middle of the stream
    // and not before it.
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
    // Nothing is to happen: the pause lets the proxy see the hang-up before it is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(stats().find(R"("stream_mid_errors":0)"), std::string::npos);
    // Reads the log once. logged() would spend its full 8 seconds waiting for a text that should
    // be absent.
    EXPECT_EQ(log().find("Stream complete"), std::string::npos);
    remote_.reply(Reply::completion("ok", 1, 1));
    EXPECT_EQ(chat(R"({"model":"gpt-x","messages":[]})").status, 200);
}

// A remote that cannot be reached: 502 with the error body, and the probe's verdict in the log.
TEST_F(Streaming, ConnectFailureStartsTheProbe) {
    int closed = closed_port();
    start_with("", "", "http://127.0.0.1:" + std::to_string(closed) + "/v1");
    auto r = chat(stream_body("gpt-x", "hello"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(
        r.body.rfind(
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )",
            0),
        0u);
    EXPECT_TRUE(logged("Stream connect failed (model=gpt-x elapsed="));
    EXPECT_TRUE(logged("TCP probe 127.0.0.1:" + std::to_string(closed) +
                       " → unreachable: Connection refused"));
}

TEST_F(Streaming, ProbeOfAnUnresolvableHost) {
    // Names under .invalid are reserved and do not resolve.
    start_with("", "", "http://no-such-host.invalid/v1");
    auto r = chat(stream_body("gpt-x", "hello"));
    EXPECT_EQ(r.status, 502);
    // The URL names no port, so the probe takes 80. The reason after the arrow comes from the
    // resolver and is not checked.
    EXPECT_TRUE(logged("TCP probe no-such-host.invalid:80 → unreachable: "));
}

// A host that never answers (a listener whose accept queue is full drops new SYNs): the
// connect time-out (10 s) fails the request, then the probe gives up after its 5 seconds.
TEST_F(Streaming, ProbeOfASilentHost) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // The bind asked for port 0, so the port the kernel chose has to be read back into `addr`,
    // which the fillers then connect to.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int silent_port = ntohs(addr.sin_port);
    std::vector<int> fillers;
    // With a backlog of 0 and no accept(), a few connections fill the queue. The sockets are
    // non-blocking so that connect() returns at once even when its SYN is dropped.
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Kept open until the end, so that they go on occupying the queue while the proxy and its
        // probe try to connect.
        fillers.push_back(fd);
    }
    start_with("", "", "http://127.0.0.1:" + std::to_string(silent_port) + "/v1");
    auto r = chat(stream_body("gpt-x", "hello"));
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(logged("timeout=true"));
    // The probe needs its own 5 seconds after the reply, so this waits up to 10 instead of the 8
    // that logged() allows.
    EXPECT_TRUE(proc_->wait_for_output(
        "TCP probe 127.0.0.1:" + std::to_string(silent_port) + " → timed out (5s)",
        std::chrono::seconds(10)));
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

}  // namespace
}  // namespace talvorin::test
