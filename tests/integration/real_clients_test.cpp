// Real client libraries (the official openai and Anthropic packages and the ai SDK) against a
// fake model server, once directly and once through the proxy: the fakes must receive the same
// requests and the clients must observe the same replies.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include <atomic>
#include <memory>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::Reply;

// The number n goes into both the x-request-id header and the body's id, so call 4 yields "req-4"
// and "chatcmpl-4". Two servers give identical replies only when they receive the requests in the
// same order.
Reply json_reply(const boost::json::value& message, int n) {
    Reply r;
    r.headers = {{"x-request-id", "req-" + std::to_string(n)}};
    boost::json::object body{
        {"id", "chatcmpl-" + std::to_string(n)},
        {"object", "chat.completion"},
        {"created", 1700000000},
        {"model", "fake"},
        {"choices",
         boost::json::array{{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}}},
        {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}}};
    r.body = boost::json::serialize(body);
    return r;
}

// Answers like a model would: a tool call when tools are offered, the tool's result read back,
// an object when a schema is asked for, a stream when streaming; one 429 asking for a 2 s
// pause for the rate-limit scenario.
std::function<Reply(const fake::Received&)> model_script() {
    // std::function needs a copyable callable and atomics cannot be copied, so the state sits
    // behind shared pointers and copies of the lambda share it. Each call of model_script makes
    // fresh state, so two servers count separately, both from 1.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto limited = std::make_shared<std::atomic<bool>>(false);
    return [count, limited](const fake::Received& req) {
        // The increment comes before any branch, so the 429 uses up a number too, though its reply
        // doesn't show it: if request 5 is limited, the retry is answered as "req-6".
        int n = ++*count;
        // The script expects a JSON object with a non-empty messages array; parse and at throw on
        // other input, and back() needs at least one message.
        auto v = boost::json::parse(req.body).as_object();
        const auto& messages = v.at("messages").as_array();
        const auto& last = messages.back().as_object();
        // Content may be null or a list of parts; it then counts as empty text, which cannot match
        // the rate-limit phrase below.
        std::string last_text = last.contains("content") && last.at("content").is_string()
                                    ? std::string(last.at("content").as_string())
                                    : "";
        // Streaming is tested first, so a streamed request gets tokens even if it offers tools or
        // a schema.
        if (v.contains("stream") && v.at("stream") == true) {
            Reply sse = Reply::sse(3, 9, 3);
            sse.headers = {{"x-request-id", "req-" + std::to_string(n)}};
            // Like a real server, the usage chunk comes only when asked for.
            const auto* options = v.if_contains("stream_options");
            // The checks run from left to right: at("include_usage") is reached only once the key
            // is known to exist, since at throws on a missing one.
            if (!options || !options->is_object() ||
                !options->as_object().contains("include_usage") ||
                options->at("include_usage") != true) {
                // The usage chunk is recognised by its empty choices array; the token chunks stay
                // as they are.
                std::erase_if(sse.chunks, [](const std::string& c) {
                    return c.find(R"("choices":[])") != std::string::npos;
                });
            }
            return sse;
        }
        // The text is compared first, so other requests leave the flag alone. exchange returns the
        // old value: false for the first match, which gets the 429, and true for the client's
        // retry, which falls through to a normal reply.
        if (last_text == "rate limited please" && !limited->exchange(true)) {
            Reply r;
            r.status = 429;
            r.headers = {{"retry-after", "2"}};
            r.body = R"({"error":{"message":"slow down","type":"rate_limit"}})";
            return r;
        }
        // This must come before the tools check: a client usually offers its tools again along
        // with the tool's result, and answering with another call would keep the loop going.
        if (last.at("role") == "tool") {
            return json_reply({{"role", "assistant"}, {"content", "It is sunny."}}, n);
        }
        if (v.contains("tools")) {
            // The first offered tool is called by its own name, with fixed arguments whatever its
            // parameters are. They are JSON text inside a string, as the chat format has it.
            const auto& fn = v.at("tools").as_array()[0].at("function");
            boost::json::object call{
                {"id", "call_" + std::to_string(n)},
                {"type", "function"},
                {"function", {{"name", fn.at("name")}, {"arguments", R"({"city":"Paris"})"}}}};
            return json_reply({{"role", "assistant"},
                               {"content", nullptr},
                               {"tool_calls", boost::json::array{call}}},
                              n);
        }
        if (v.contains("response_format")) {
            return json_reply(
                {{"role", "assistant"}, {"content", R"({"reasoning":"6*7","answer":"42"})"}}, n);
        }
        return json_reply({{"role", "assistant"}, {"content", "plain answer"}}, n);
    };
}

// Headers that are the connection's, not the client's request.
bool connection_header(std::string_view name) {
    // The comparison is exact, so a name has to arrive in lower case to be left out.
    return name == "host" || name == "content-length" || name == "connection" ||
           name == "accept-encoding" || name == "user-agent" || name == "expect";
}

net::Headers request_headers(const fake::Received& r) {
    net::Headers out;
    for (const auto& h : r.headers) {
        if (!connection_header(h.name)) out.push_back(h);
    }
    // Sorting by name lets the two header lists be compared by index, whatever order the headers
    // were sent in.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
}

std::string node_run(const std::string& script, std::vector<std::string> args,
                     const std::string& dir) {
    std::vector<std::string> argv{"/usr/bin/env", "node",
                                  std::string(TALVORIN_SOURCE_DIR) + "/tests/e2e/" + script};
    // The arguments follow the script path, so the script finds the first one at process.argv[2].
    argv.insert(argv.end(), args.begin(), args.end());
    Process node(argv, dir);
    // A non-zero exit code fails the test with the script's error output, but does not stop it:
    // whatever was printed is still returned.
    EXPECT_EQ(node.wait(std::chrono::seconds(60)), 0) << node.err();
    return node.out();
}

// Whether two servers received the same requests: bodies and targets, and the client's own
// headers when `headers` is set.
void expect_same_requests(const std::vector<fake::Received>& sent,
                          const std::vector<fake::Received>& relayed, bool headers) {
    // ASSERT leaves this function, not the calling test; it keeps the loop from indexing past the
    // end of relayed.
    ASSERT_EQ(relayed.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(relayed[i].body, sent[i].body) << "request " << i;
        EXPECT_EQ(relayed[i].target, sent[i].target) << "request " << i;
        if (!headers) continue;
        auto a = request_headers(sent[i]);
        auto b = request_headers(relayed[i]);
        ASSERT_EQ(b.size(), a.size()) << "request " << i;
        for (std::size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(b[k].name, a[k].name) << "request " << i;
            EXPECT_EQ(b[k].value, a[k].value) << "request " << i << " " << a[k].name;
        }
    }
}

TEST_F(ProxyTest, RealClientsSeeNoDifference) {
    fake::FakeModelServer direct;
    fake::FakeModelServer upstream;
    // Each server needs its own script. With a shared one the direct run would use up the single
    // 429, and the ids of the second run would carry on from the first.
    direct.reply_with(model_script());
    upstream.reply_with(model_script());
    start("  upstream_url: \"" + upstream.url("/v1") + "\"\n");

    std::string without = node_run("scenarios.mjs", {direct.url("/v1"), "gpt-x"}, dir_.path());
    std::string with = node_run("scenarios.mjs", {url("/v1"), "gpt-x"}, dir_.path());
    // The printed results are compared as text, so anything the script prints from a reply, such
    // as a request id, must match in both runs.
    EXPECT_EQ(with, without);

    auto out = boost::json::parse(with);
    EXPECT_EQ(out.at("toolLoop").at("answer"), "It is sunny.");
    EXPECT_EQ(out.at("bareTool"), "ping");
    EXPECT_EQ(out.at("developer"), "plain answer");
    EXPECT_NE(out.at("requestId").as_string().find("req-"), std::string::npos);
    EXPECT_EQ(out.at("structured").at("answer"), "42");
    EXPECT_EQ(out.at("stream").at("content"), "tok0 tok1 tok2 ");
    EXPECT_EQ(out.at("stream").at("chunks"), 3);
    EXPECT_EQ(out.at("retry").at("waitedAtLeast2s"), true);
    EXPECT_EQ(out.at("aiTools").at("text"), "It is sunny.");
    EXPECT_EQ(out.at("aiObject").at("answer"), "42");
    EXPECT_EQ(out.at("aiStream").at("text"), "tok0 tok1 tok2 ");

    // A stream without stream_options gets the proxy's one insertion.
    auto sent = direct.received();
    // The loop edits this test's copy of the direct requests, turning them into what the proxy
    // should have sent.
    for (auto& r : sent) {
        auto v = boost::json::parse(r.body).as_object();
        if (v.contains("stream") && v.at("stream") == true && !v.contains("stream_options")) {
            // Bodies are compared byte for byte, so the text is inserted before the closing brace
            // instead of serializing again: {"stream":true} becomes
            // {"stream":true,"stream_options":{"include_usage":true}}.
            r.body.insert(r.body.size() - 1, R"(,"stream_options":{"include_usage":true})");
        }
    }
    expect_same_requests(sent, upstream.received(), true);
}

// The assistants' other protocols through both routes: a model of the upstreams (the client's
// headers and key go along) and the local model (it gets the bodies alone).
TEST_F(ProxyTest, AssistantClientsSeeNoDifference) {
    // Any other path (the proxy's GET /props of the local server) is not found.
    auto script = [](const fake::Received& r) {
        return fake::protocol_reply(r, 3).value_or(fake::llama_not_found());
    };
    fake::FakeModelServer direct;
    fake::FakeModelServer upstream;
    fake::FakeModelServer local;
    for (auto* f : {&direct, &upstream, &local}) f->reply_with(script);
    start("  upstream_url: \"" + upstream.url("/v1") + "\"\nllm:\n  endpoint: \"" +
          local.url("/v1/chat/completions") +
          "\"\n  model: local-m\nupstreams:\n  - {name: anthropic, url: \"" + upstream.url("/v1") +
          "\", protocols: [messages]}\n");
    const std::string words = "hello there";
    for (const std::string model : {"claude-x", "local-m"}) {
        auto before = direct.received().size();
        std::string without = node_run("protocols.mjs", {direct.url(), model, words}, dir_.path());
        std::string with = node_run("protocols.mjs", {url(""), model, words}, dir_.path());
        EXPECT_EQ(with, without) << model;
        auto out = boost::json::parse(with);
        EXPECT_EQ(out.at("messages").at("text"), "hello from the fake model");
        EXPECT_EQ(out.at("messagesStream").at("text"), "tok0 tok1 tok2 ");
        EXPECT_EQ(out.at("countTokens"), 12);
        EXPECT_EQ(out.at("responsesStream").at("deltas"), "tok0 tok1 tok2 ");
        EXPECT_EQ(out.at("embedding").as_array().size(), 3u);
        auto sent = direct.received();
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
        if (model == "local-m") {
            expect_same_requests(sent, local.requests(), false);
        } else {
            expect_same_requests(sent, upstream.received(), true);
        }
    }
    auto stats = boost::json::parse(get(url("/stats")).body);
    const auto& endpoints = stats.at("endpoints");
    EXPECT_EQ(endpoints.at("messages"), 4);
    EXPECT_EQ(endpoints.at("count_tokens"), 2);
    EXPECT_EQ(endpoints.at("responses"), 4);
    EXPECT_EQ(endpoints.at("completions"), 2);
    EXPECT_EQ(endpoints.at("embeddings"), 2);
    EXPECT_EQ(stats.at("llm").at("requests"), 4);
    EXPECT_GT(stats.at("llm").at("stream_output_tokens").as_int64(), 0);
}

// Retry advice and the endpoints the proxy does not route, with the pinned SDKs: a 529 or a
// 500 saying `x-should-retry: false` is tried once and a 400 saying `true` is retried, exactly
// as often through the proxy as directly (buffered and streamed); a Messages batch and a file
// upload reach the upstream through the pass-through.
TEST_F(ProxyTest, RetryAdviceAndPassThroughAsDirect) {
    auto script = [](const fake::Received& r) {
        fake::Reply reply;
        const std::string* scenario = r.header("x-scenario");
        if (scenario) {
            bool anthropic = r.target.starts_with("/v1/messages");
            reply.status = *scenario == "overloaded-no-retry"     ? 529
                           : *scenario == "server-error-no-retry" ? 500
                                                                  : 400;
            reply.headers = {{"x-should-retry", reply.status == 400 ? "true" : "false"},
                             {"retry-after-ms", "1"},
                             {"request-id", "req_" + *scenario}};
            reply.body =
                anthropic
                    ? R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"
                    : R"({"error":{"message":"busy","type":"server_error"}})";
            return reply;
        }
        if (r.target.starts_with("/v1/messages/batches")) {
            reply.body =
                R"({"id":"msgbatch_1","type":"message_batch","processing_status":"in_progress","request_counts":{"processing":1,"succeeded":0,"errored":0,"canceled":0,"expired":0},"created_at":"2027-01-01T00:00:00Z","expires_at":"2027-01-02T00:00:00Z","ended_at":null,"cancel_initiated_at":null,"archived_at":null,"results_url":null})";
            return reply;
        }
        if (r.target == "/v1/files") {
            reply.body = R"({"id":"file-1","object":"file","bytes":)" +
                         std::to_string(r.body.size()) +
                         R"(,"created_at":1,"filename":"batch.jsonl","purpose":"batch"})";
            return reply;
        }
        return *fake::protocol_reply(r, 3);
    };
    fake::FakeModelServer direct;
    fake::FakeModelServer upstream;
    direct.reply_with(script);
    upstream.reply_with(script);
    start("  upstream_url: \"" + upstream.url("/v1") +
          "\"\nupstreams:\n  - {name: anthropic, url: \"" + upstream.url("/v1") +
          "\", protocols: [messages], models: [\"claude-*\"]}\n");
    std::string without = node_run("retries.mjs", {direct.url(), "claude-x"}, dir_.path());
    std::string with = node_run("retries.mjs", {url(""), "claude-x"}, dir_.path());
    EXPECT_EQ(with, without);
    auto out = boost::json::parse(with);
    EXPECT_EQ(out.at("messages overloaded-no-retry").at("status"), 529);
    EXPECT_EQ(out.at("chat bad-request-retry").at("status"), 400);
    EXPECT_EQ(out.at("batch").at("id"), "msgbatch_1");
    EXPECT_EQ(out.at("batchRetrieved"), "msgbatch_1");
    EXPECT_EQ(out.at("file").at("id"), "file-1");

    // Attempts per path and scenario, the same both ways: once for "no retry", three times
    // (two retries) for the 400 the server asked to retry.
    auto attempts = [](const std::vector<fake::Received>& rs) {
        std::map<std::string, int> n;
        for (const auto& r : rs) {
            const std::string* s = r.header("x-scenario");
            n[r.method + " " + r.target + " " + (s ? *s : "")] += 1;
        }
        return n;
    };
    auto direct_attempts = attempts(direct.received());
    EXPECT_EQ(attempts(upstream.received()), direct_attempts);
    EXPECT_EQ(direct_attempts["POST /v1/messages overloaded-no-retry"], 2);  // create + stream
    EXPECT_EQ(direct_attempts["POST /v1/chat/completions server-error-no-retry"], 1);
    EXPECT_EQ(direct_attempts["POST /v1/chat/completions bad-request-retry"], 3);
    EXPECT_EQ(direct_attempts["POST /v1/messages bad-request-retry"], 6);

    // The upload went as the SDK made it: its multipart type and body, byte for byte.
    for (const auto& r : upstream.received()) {
        if (r.target != "/v1/files") continue;
        const std::string* type = r.header("content-type");
        ASSERT_NE(type, nullptr);
        EXPECT_TRUE(type->starts_with("multipart/form-data; boundary=")) << *type;
        EXPECT_NE(r.body.find(type->substr(type->find('=') + 1)), std::string::npos);
        EXPECT_NE(r.body.find("{\"custom_id\":\"a\"}\n"), std::string::npos);
        EXPECT_EQ(*r.header("authorization"), "Bearer sk-test");
    }
    EXPECT_NE(stats().find(R"("other":3)"), std::string::npos) << stats();
}

}  // namespace
}  // namespace talvorin::test
