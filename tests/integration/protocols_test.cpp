// The other protocols' endpoints through the real proxy: Messages (and count_tokens),
// Responses, completions and embeddings, routed by model and relayed byte for byte.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::FakeModelServer;
using fake::Reply;

// Sets the body alone and leaves status and type at Reply's defaults, which the tests rely on
// being 200 and application/json. A caller that needs another status changes the returned value.
Reply json_reply(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
}

// Each string is one chunk and must hold a whole event with its closing blank line, since the
// chunks joined together are what the client's body is compared with.
Reply event_stream(std::vector<std::string> events) {
    Reply r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(events);
    return r;
}

// The numbers in these four replies feed the totals checked later. Here the input counts as 15,
// the 10 plain tokens plus the 5 read from the cache, and the output as 3.
const std::string kMessagesReply =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":3}})";
const std::string kResponsesReply =
    R"({"id":"resp_1","object":"response","output":[],"usage":{"input_tokens":7,"output_tokens":2,"total_tokens":9}})";
const std::string kCompletionReply =
    R"({"id":"cmpl","object":"text_completion","choices":[{"text":"x"}],"usage":{"prompt_tokens":4,"completion_tokens":1,"total_tokens":5}})";
const std::string kEmbeddingReply =
    R"({"object":"list","data":[{"embedding":[0.1,0.2]}],"usage":{"prompt_tokens":6,"total_tokens":6}})";

// Three fakes stand for the local model, the default upstream and a Messages upstream. Tests name
// a model in the body and then check which fake recorded the request, so the model and the
// protocol of the path are the inputs that matter.
class Protocols : public ProxyTest {
protected:
    // Without the Messages upstream no configured server speaks that protocol, which the refusal
    // test needs. An empty local_endpoint means the local fake; a test passes its own URL to make
    // the local server unreachable.
    void start_with(bool with_messages_upstream = true, std::string local_endpoint = "") {
        if (local_endpoint.empty()) local_endpoint = local_.url("/v1/chat/completions");
        std::string upstreams =
            with_messages_upstream
                ? "upstreams:\n  - {name: anthropic, url: \"" + anthropic_.url("/v1") +
                      "\", api_key: sk-ant, auth_header: x-api-key, protocols: [messages]}\n"
                : "";
        // The local endpoint is given as a chat URL, yet requests of the other protocols are
        // expected at that server under their own paths, such as /v1/responses.
        start("  upstream_url: \"" + openai_.url("/v1") + "\"\nllm:\n  endpoint: \"" +
              local_endpoint + "\"\n  model: local-m\n" + upstreams);
        // Targets include the query string, hence prefix tests instead of equality. The
        // count_tokens test must come first, because "/v1/messages" is a prefix of that path as
        // well.
        auto by_path = [](const fake::Received& r) {
            if (r.target.starts_with("/v1/messages/count_tokens")) {
                return json_reply(R"({"input_tokens":42})");
            }
            if (r.target.starts_with("/v1/messages")) return json_reply(kMessagesReply);
            if (r.target.starts_with("/v1/responses")) return json_reply(kResponsesReply);
            if (r.target.starts_with("/v1/completions")) return json_reply(kCompletionReply);
            // The fallthrough serves embeddings, and also any path not matched above, so an
            // unexpected target shows up as a wrong body and not as an error status.
            return json_reply(kEmbeddingReply);
        };
        // A test that wants another answer calls reply() on one fake after start_with; called
        // earlier, it would be overwritten here.
        for (auto* f : {&local_, &openai_, &anthropic_}) f->reply_with(by_path);
    }
    boost::json::value stats_json() { return boost::json::parse(stats()); }

    FakeModelServer local_;
    FakeModelServer openai_;
    FakeModelServer anthropic_;
};

// Each endpoint reaches the endpoint that serves it with the client's bytes, query string and
// the right credentials, and its usage lands in the statistics.
TEST_F(Protocols, EveryEndpointIsRelayedByModel) {
    start_with();
    struct Case {
        std::string path;
        std::string body;
        FakeModelServer* served_by;
        std::string target;
        std::string reply;
    };
    const std::string messages =
        R"({"model":"claude-x","max_tokens":64,"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"hi"}],"thinking":{"type":"enabled","budget_tokens":1024}})";
    // The Messages upstream lists no models, so its protocol alone brings claude-x there. gpt-x
    // and text-embed are listed nowhere and go to upstream_url, while local-m is the configured
    // local model and stays local in whichever protocol it is asked for.
    const Case cases[] = {
        {"/v1/messages?beta=true", messages, &anthropic_, "/v1/messages?beta=true", kMessagesReply},
        {"/v1/messages/count_tokens?beta=true", messages, &anthropic_,
         "/v1/messages/count_tokens?beta=true", R"({"input_tokens":42})"},
        {"/v1/responses",
         R"({"model":"gpt-x","store":false,"input":[{"role":"developer","content":"d"},{"role":"user","content":"hi"}]})",
         &openai_, "/v1/responses", kResponsesReply},
        {"/v1/completions", R"({"model":"gpt-x","prompt":"def f(","suffix":"):","max_tokens":8})",
         &openai_, "/v1/completions", kCompletionReply},
        {"/v1/embeddings", R"({"model":"text-embed","input":["a","b"]})", &openai_,
         "/v1/embeddings", kEmbeddingReply},
        {"/v1/responses", R"({"model":"local-m","input":"hi"})", &local_, "/v1/responses",
         kResponsesReply},
        {"/v1/embeddings", R"({"model":"local-m","input":"a"})", &local_, "/v1/embeddings",
         kEmbeddingReply},
    };
    for (const auto& c : cases) {
        for (bool h2 : {false, true}) {
            auto before = c.served_by->received().size();
            auto r =
                http({"POST",
                      url(c.path),
                      {"Content-Type: application/json", "Authorization: Bearer client",
                       "x-api-key: client-key", "anthropic-version: 2023-06-01", "session-id: s-1"},
                      c.body,
                      h2});
            EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
            EXPECT_EQ(r.body, c.reply) << c.path;
            auto got = c.served_by->received();
            ASSERT_EQ(got.size(), before + 1) << c.path;
            EXPECT_EQ(got.back().body, c.body);
            EXPECT_EQ(got.back().target, c.target);
            // This upstream has its own key, so sk-ant replaces the client's x-api-key and the
            // client's Authorization is dropped rather than sent to a server it wasn't meant for.
            if (c.served_by == &anthropic_) {
                EXPECT_EQ(*got.back().header("x-api-key"), "sk-ant");
                EXPECT_EQ(got.back().header("authorization"), nullptr);
                EXPECT_EQ(*got.back().header("anthropic-version"), "2023-06-01");
            } else if (c.served_by == &openai_) {
                // No key is configured for upstream_url, so the client's own token passes through.
                EXPECT_EQ(*got.back().header("authorization"), "Bearer client");
                EXPECT_EQ(*got.back().header("session-id"), "s-1");
            }
        }
    }
    auto s = stats_json();
    // 7 cases, each sent with h2 off and on, make 14. Responses and embeddings count 4 each
    // because they appear twice, once remote and once local.
    EXPECT_EQ(s.at("requests_processed").as_int64(), 14);
    const auto& e = s.at("endpoints");
    EXPECT_EQ(e.at("messages").as_int64(), 2);
    EXPECT_EQ(e.at("count_tokens").as_int64(), 2);
    EXPECT_EQ(e.at("responses").as_int64(), 4);
    EXPECT_EQ(e.at("completions").as_int64(), 2);
    EXPECT_EQ(e.at("embeddings").as_int64(), 4);
    EXPECT_EQ(e.at("chat").as_int64(), 0);
    // Remote: messages 2 x (10+5 in, 3 out), responses 2 x 7/2, completions 2 x 4/1,
    // embeddings 2 x 6/0; count_tokens adds nothing.
    EXPECT_EQ(s.at("remote").at("input_tokens").as_int64(), 2 * (15 + 7 + 4 + 6));
    EXPECT_EQ(s.at("remote").at("output_tokens").as_int64(), 2 * (3 + 2 + 1));
    // The local fake served one responses case (7 in) and one embeddings case (6 in), each twice,
    // so 26.
    EXPECT_EQ(s.at("llm").at("input_tokens").as_int64(), 2 * (7 + 6));
    EXPECT_EQ(log().find("sk-ant"), std::string::npos);
    EXPECT_EQ(log().find("client-key"), std::string::npos);
}

// Streams are relayed as they come and their usage read from each protocol's own events.
TEST_F(Protocols, StreamsCarryTheirProtocolsUsage) {
    start_with();
    // The usage is spread over two events. Input comes from message_start, 20 plus 4 for cache
    // creation, so 24. The output count in message_delta replaces the earlier one: the total below
    // expects 9, not 1 + 9.
    const std::vector<std::string> messages_events = {
        "event: message_start\ndata: "
        "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":20,\"cache_creation_"
        "input_tokens\":4,\"output_tokens\":1}}}\n\n",
        "event: content_block_delta\ndata: "
        "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}"
        "\n\n",
        "event: message_delta\ndata: "
        "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}\n\n",
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
    anthropic_.reply(event_stream(messages_events));
    auto m =
        post("/v1/messages",
             R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(m.status, 200);
    std::string all;
    for (const auto& e : messages_events) all += e;
    EXPECT_EQ(m.body, all);
    EXPECT_EQ(m.header("content-type"), "text/event-stream");

    // Here the usage arrives once, nested under response in the last event, so it is known only
    // when the stream completes.
    const std::vector<std::string> responses_events = {
        "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
        "event: response.output_text.delta\ndata: "
        "{\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n",
        "event: response.completed\ndata: "
        "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":11,\"output_"
        "tokens\":5}}}\n\n"};
    openai_.reply(event_stream(responses_events));
    auto r = post("/v1/responses", R"({"model":"gpt-x","stream":true,"input":"hi"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("response.completed"), std::string::npos);

    // A streamed completion is asked for its usage; the usage chunk that answers is counted
    // and not relayed.
    Reply completion = Reply::sse(2, 6, 2);
    openai_.reply(completion);
    const std::string body = R"({"model":"gpt-x","prompt":"def f(","stream":true})";
    auto c = post("/v1/completions", body);
    EXPECT_EQ(c.status, 200);
    // The option is added at the end of the object and the client's bytes before it stay as they
    // were.
    EXPECT_EQ(
        openai_.received().back().body,
        R"({"model":"gpt-x","prompt":"def f(","stream":true,"stream_options":{"include_usage":true}})");
    // The client didn't ask for usage, so it must not see the extra chunk, but the end marker
    // still has to arrive.
    EXPECT_EQ(c.body.find("usage"), std::string::npos) << c.body;
    EXPECT_NE(c.body.find("data: [DONE]"), std::string::npos);

    // An upstream that answers a stream request with an error keeps the error's JSON type.
    Reply limited =
        json_reply(R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})");
    // Replaces the event stream set on this fake earlier, so the next request to it gets a plain
    // JSON body with status 429.
    limited.status = 429;
    anthropic_.reply(limited);
    auto refused = post("/v1/messages", R"({"model":"claude-x","stream":true,"messages":[]})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_EQ(refused.body, limited.body);

    auto s = stats_json();
    // The refused request counts as a stream request too: three streams and the 429 make 4. It
    // adds no tokens, so the sums below have three terms, 41 in and 16 out.
    EXPECT_EQ(s.at("remote").at("stream_requests").as_int64(), 4);
    EXPECT_EQ(s.at("remote").at("stream_input_tokens").as_int64(), 24 + 11 + 6);
    EXPECT_EQ(s.at("remote").at("stream_output_tokens").as_int64(), 9 + 5 + 2);
}

// Refusals speak the endpoint's protocol and count nothing; a protocol no endpoint speaks
// gets 501.
TEST_F(Protocols, RefusalsInEachProtocolsShape) {
    // Leaves out the Messages upstream for the 501 case at the end; the refusals before it concern
    // the request itself.
    start_with(false);
    // Sent through http with an empty header list, so that no Content-Type goes along.
    auto no_type = http({"POST", url("/v1/messages"), {}, R"({"model":"m"})", false});
    EXPECT_EQ(no_type.status, 415);
    // rfind with position 0 can match only at the start, so a result of 0 means that the body
    // begins with this text.
    EXPECT_EQ(no_type.body.rfind(R"({"type":"error","error":{"type":"invalid_request_error",)", 0),
              0u)
        << no_type.body;
    auto broken = post("/v1/messages", "{\"model\":");
    EXPECT_EQ(broken.status, 400);
    EXPECT_NE(broken.body.find("Failed to parse the request body as JSON"), std::string::npos);
    // Valid JSON without a model gets 422, where broken JSON gets 400. Embeddings errors carry a
    // code inside error, unlike the typed Messages shape above.
    auto no_model = post("/v1/embeddings", R"({"input":"a"})");
    EXPECT_EQ(no_model.status, 422);
    EXPECT_EQ(no_model.body.rfind(R"({"error":{"code":"INVALID_REQUEST","message":)", 0), 0u)
        << no_model.body;
    // Read after the 415, the 400 and the 422, so the zero covers all three.
    EXPECT_EQ(stats_json().at("requests_processed").as_int64(), 0);

    // upstream_url is configured but does not stand in for Messages: the request is refused, and
    // the empty record below shows that it wasn't tried there.
    auto unserved = post("/v1/messages", R"({"model":"claude-x","messages":[]})");
    EXPECT_EQ(unserved.status, 501);
    EXPECT_NE(unserved.body.find("No configured endpoint speaks the messages protocol"),
              std::string::npos);
    EXPECT_EQ(unserved.body.rfind(R"({"type":"error",)", 0), 0u);
    EXPECT_TRUE(openai_.received().empty());
}

// The classifier reads the turn the user typed; a qualifying one goes to the local server's
// endpoint of the same protocol with only the model renamed.
TEST_F(Protocols, TypedTurnsOfMessagesAndResponsesGoLocal) {
    start_with();
    // The user message holds two text blocks, the typed text and a system reminder. It must still
    // qualify for the local model, so the reminder must not hide what was typed.
    const std::string messages =
        R"({"model":"claude-x","max_tokens":64,"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text","text":"list the files"},{"type":"text","text":"<system-reminder>r</system-reminder>"}]}],"metadata":{"user_id":"u"}})";
    auto m = post("/v1/messages?beta=true", messages);
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.body, kMessagesReply);
    ASSERT_EQ(local_.requests().size(), 1u);
    // The expected body is built by swapping the 8 characters of claude-x for local-m and nothing
    // else, so a parsed and rewritten body would fail if it changed spacing, key order or fields
    // such as cache_control.
    std::string renamed = messages;
    renamed.replace(renamed.find("claude-x"), 8, "local-m");
    EXPECT_EQ(local_.requests()[0].body, renamed);
    EXPECT_EQ(local_.requests()[0].target, "/v1/messages?beta=true");
    EXPECT_TRUE(anthropic_.received().empty());

    const std::vector<std::string> events = {
        "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
        "event: response.completed\ndata: "
        "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":3,\"output_"
        "tokens\":4}}}\n\n"};
    // From here on the local fake answers with this stream instead of choosing a reply by path.
    local_.reply(event_stream(events));
    const std::string responses =
        R"({"model":"gpt-x","stream":true,"store":false,"input":[{"role":"developer","content":"d"},{"role":"user","content":[{"type":"input_text","text":"how many files"}]}]})";
    auto r =
        http({"POST", url("/v1/responses"), {"Content-Type: application/json"}, responses, true});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, events[0] + events[1]);
    // The fake keeps the Messages request from before, so this one is the second, at index 1.
    ASSERT_EQ(local_.requests().size(), 2u);
    renamed = responses;
    renamed.replace(renamed.find("gpt-x"), 5, "local-m");
    EXPECT_EQ(local_.requests()[1].body, renamed);
    EXPECT_TRUE(openai_.received().empty());
    EXPECT_TRUE(logged("Fast routing: intent=SHELL conf=0.80 → local LLM, messages 2/2"));

    auto s = stats_json();
    // Buffered and streamed usage are kept apart: 15 is the Messages reply alone (10 + 5), and the
    // stream's 3 tokens are not added to it.
    EXPECT_EQ(s.at("llm").at("input_tokens").as_int64(), 15);
    EXPECT_EQ(s.at("llm").at("stream_input_tokens").as_int64(), 3);
    EXPECT_EQ(s.at("llm").at("stream_output_tokens").as_int64(), 4);
}

// A local server that cannot be reached: the fast route answers from the upstream with the
// client's own request, and an error the proxy makes speaks the endpoint's protocol.
TEST_F(Protocols, LocalFailuresFallBackInTheClientsProtocol) {
    // Nothing listens on the local port, so a request routed there fails to connect and the
    // fallback has to start.
    start_with(true, "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions");
    const std::vector<std::string> events = {
        "event: message_start\ndata: "
        "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":2}}}\n\n",
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
    anthropic_.reply(event_stream(events));
    const std::string streamed =
        R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"list the files"}]})";
    for (bool h2 : {false, true}) {
        auto m =
            http({"POST", url("/v1/messages"), {"Content-Type: application/json"}, streamed, h2});
        EXPECT_EQ(m.status, 200);
        EXPECT_EQ(m.body, events[0] + events[1]);
        // The upstream must get the original bytes with claude-x in them, not the copy renamed for
        // the local model.
        EXPECT_EQ(anthropic_.received().back().body, streamed);
    }
    // The same fallback without a stream and in another protocol; openai_ still answers by path,
    // hence the stock Responses reply.
    const std::string buffered = R"({"model":"gpt-x","input":"list the files"})";
    auto r = post("/v1/responses", buffered);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kResponsesReply);
    EXPECT_EQ(openai_.received().back().body, buffered);
    EXPECT_TRUE(logged("Fast routing: local LLM unavailable (reason=local_unreachable: "));
    // The buffered path logs its own wording, so both lines are needed to show that each path fell
    // back.
    EXPECT_TRUE(logged("Fast routing (non-stream): local LLM unavailable (reason="));

    // The local model named explicitly has no fallback: the failure is the client's, in
    // Messages' shape.
    auto failed = post("/v1/messages", R"({"model":"local-m","messages":[]})");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body.rfind(R"({"type":"error","error":{"type":"api_error","message":)", 0), 0u)
        << failed.body;
    // Two streamed requests and one buffered one make 3. The request that named local-m failed as
    // well but had nothing to fall back to, so it isn't counted.
    EXPECT_EQ(stats_json().at("fallbacks").at("local_unreachable").as_int64(), 3);
}

// An upstream that lists a model but does not speak chat does not take that model's chat
// requests: they go to server.upstream_url, as every protocol's requests do for a model no
// upstream speaking it lists.
TEST_F(Protocols, ChatForAModelListedOnlyByAnotherProtocolsUpstream) {
    // Written out instead of using start_with, because this entry needs a models list: claude-x is
    // tied to an upstream that speaks Messages alone.
    start("  upstream_url: \"" + openai_.url("/v1") + "\"\nllm:\n  endpoint: \"" +
          local_.url("/v1/chat/completions") + "\"\n  model: local-m\nupstreams:\n" +
          "  - {name: anthropic, url: \"" + anthropic_.url("/v1") +
          "\", api_key: sk-ant, auth_header: x-api-key, protocols: [messages], "
          "models: [claude-x]}\n");
    for (auto* f : {&local_, &openai_, &anthropic_}) {
        // The fakes answer alike, so the reply can't reveal the route; the recorded requests do.
        f->reply_with([](const fake::Received&) {
            return json_reply(
                R"({"id":"c","object":"chat.completion","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
        });
    }
    const std::string body =
        R"({"model":"claude-x","messages":[{"role":"user","content":"explain monads"}]})";
    auto r = chat(body, {"Authorization: Bearer client"});
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(openai_.received().size(), 1u);
    EXPECT_EQ(openai_.received()[0].target, "/v1/chat/completions");
    EXPECT_EQ(openai_.received()[0].body, body);
    // The client's token arrives, so the key of the upstream that lists the model was not borrowed
    // for this request.
    EXPECT_EQ(*openai_.received()[0].header("authorization"), "Bearer client");
    EXPECT_TRUE(anthropic_.received().empty());
    // The same model over Messages still goes to the upstream that lists it.
    auto m = post("/v1/messages", R"({"model":"claude-x","messages":[]})");
    EXPECT_EQ(m.status, 200);
    // The record was empty after the chat request, so this single entry is the Messages one.
    EXPECT_EQ(anthropic_.received().size(), 1u);
}

}  // namespace
}  // namespace talvorin::test
