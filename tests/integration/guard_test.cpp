// The secret guard through the real proxy: a tool's output carrying a .env file reaches the
// fake remote redacted and the remote's tool call with the placeholder reaches the client
// with the real value (buffered and streamed, chat and Messages); the local and block
// actions; a configured key pasted into a prompt; nothing of a secret in the trace log.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "fakes/fake_model_server.hpp"
#include "guard/json_text.hpp"
#include "support/fake_secrets.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

namespace bj = boost::json;
using fake::FakeModelServer;
using fake::Received;
using fake::Reply;

// The secrets of one workspace, and the .env file a tool printed.
struct Workspace {
    FakeSecrets fakes{42};
    std::string aws = "AKIA" + fakes.draw(kUpperDigits, 16);
    std::string db_password = fakes.mixed(18);
    std::string api_secret = fakes.mixed(28);
    std::string upstream_key = "sk-ant-api03-" + fakes.draw(kUrlSafe, 93) + "AA";
    std::string env() const {
        return "APP_ENV=production\nAWS_ACCESS_KEY_ID=" + aws +
               "\nDATABASE_URL=postgres://app:" + db_password +
               "@db.internal:5432/app\nSTRIPE_WEBHOOK_SECRET=" + api_secret + "\nDEBUG=false\n";
    }
    std::vector<std::string> secrets() const {
        return {aws, db_password, api_secret, upstream_key};
    }
};

// The first placeholder in `body` that follows `after`.
std::string placeholder_after(const std::string& body, const std::string& after) {
    auto at = body.find(after);
    if (at == std::string::npos) return "";
    auto p = body.find("TALVORIN_SECRET_", at);
    return p == std::string::npos ? "" : body.substr(p, 24);
}

Reply json(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
}

Reply events(std::vector<std::string> chunks) {
    Reply r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(chunks);
    return r;
}

std::string messages_event(const std::string& type, const std::string& data) {
    return "event: " + type + "\ndata: " + data + "\n\n";
}

// The remote model answers with a tool call that exports the database URL it was shown,
// placeholder and all; streamed, the placeholder is split across two argument deltas.
Reply remote_tool_call(const Received& r) {
    std::string ph = placeholder_after(r.body, "postgres://app:");
    std::string command = "export DATABASE_URL=postgres://app:" + ph + "@db.internal:5432/app";
    bool stream = fake::asks_for_stream(r.body);
    if (r.target.starts_with("/v1/messages")) {
        if (!stream) {
            return json(
                R"({"id":"msg_2","type":"message","role":"assistant","content":[{"type":"tool_use","id":"tu_2","name":"bash","input":{"command":")" +
                guard::escaped(command) +
                R"("}}],"stop_reason":"tool_use","usage":{"input_tokens":50,"output_tokens":9}})");
        }
        std::string args = R"({"command": ")" + command + R"("})";
        auto cut = args.find(ph) + 9;
        auto delta = [](const std::string& part) {
            return messages_event(
                "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
                    guard::escaped(part) + R"("}})");
        };
        return events(
            {messages_event(
                 "message_start",
                 R"({"type":"message_start","message":{"id":"msg_2","usage":{"input_tokens":50,"output_tokens":1}}})"),
             messages_event(
                 "content_block_start",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"tu_2","name":"bash","input":{}}})"),
             delta(args.substr(0, cut)), delta(args.substr(cut)),
             messages_event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
             messages_event("message_stop", R"({"type":"message_stop"})")});
    }
    std::string args = R"({"command":")" + command + R"("})";
    if (!stream) {
        return json(
            R"({"id":"c2","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_2","type":"function","function":{"name":"bash","arguments":")" +
            guard::escaped(args) +
            R"("}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":50,"completion_tokens":9,"total_tokens":59}})");
    }
    auto cut = args.find(ph) + 5;
    auto delta = [](const std::string& part) {
        return R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
               guard::escaped(part) + "\"}}]}}]}\n\n";
    };
    return events({delta(args.substr(0, cut)), delta(args.substr(cut)),
                   "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":9}}"
                   "\n\ndata: [DONE]\n\n"});
}

// The tool-call command a client reads from a reply, buffered or streamed.
std::string command_in(const std::string& reply, bool messages, bool stream) {
    if (!stream) {
        auto v = bj::parse(reply);
        if (messages) {
            return std::string(v.at("content").at(0).at("input").at("command").as_string());
        }
        auto args = v.at("choices")
                        .at(0)
                        .at("message")
                        .at("tool_calls")
                        .at(0)
                        .at("function")
                        .at("arguments");
        return std::string(bj::parse(args.as_string()).at("command").as_string());
    }
    std::string args;
    for (std::size_t pos = 0; (pos = reply.find("data: {", pos)) != std::string::npos;) {
        auto end = reply.find('\n', pos);
        auto v = bj::parse(reply.substr(pos + 6, end - pos - 6));
        if (messages && v.at("type") == "content_block_delta") {
            args += v.at("delta").at("partial_json").as_string();
        } else if (!messages && !v.at("choices").as_array().empty()) {
            args += v.at("choices")
                        .at(0)
                        .at("delta")
                        .at("tool_calls")
                        .at(0)
                        .at("function")
                        .at("arguments")
                        .as_string();
        }
        pos = end;
    }
    return std::string(bj::parse(args).at("command").as_string());
}

class Guard : public ProxyTest {
protected:
    void start_with(const std::string& guard = "") {
        start("  upstream_url: \"" + openai_.url("/v1") + "\"\nllm:\n  endpoint: \"" +
              local_.url("/v1/chat/completions") +
              "\"\n  model: local-m\nrouting:\n  fast_local_intents: []\nlogging:\n  level: "
              "trace\nupstreams:\n  - {name: anthropic, url: \"" +
              anthropic_.url("/v1") + "\", api_key: \"" + ws_.upstream_key +
              "\", auth_header: x-api-key, protocols: [messages]}\n" + guard);
        for (auto* f : {&openai_, &anthropic_}) f->reply_with(remote_tool_call);
        local_.reply(Reply::completion("local answer", 3, 2));
    }
    // A conversation in which a tool printed the .env file, in the endpoint's own shape.
    std::string tool_turn(bool messages, bool stream) const {
        std::string s = stream ? "true" : "false";
        if (messages) {
            return R"({"model":"claude-x","max_tokens":256,"stream":)" + s +
                   R"(,"messages":[{"role":"user","content":"connect to the database"},{"role":"assistant","content":[{"type":"tool_use","id":"tu_1","name":"bash","input":{"command":"cat .env"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":")" +
                   guard::escaped(ws_.env()) + R"("}]}]})";
        }
        return R"({"model":"gpt-x","stream":)" + s +
               R"(,"messages":[{"role":"user","content":"connect to the database"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"bash","arguments":"{\"command\":\"cat .env\"}"}}]},{"role":"tool","tool_call_id":"call_1","content":")" +
               guard::escaped(ws_.env()) + R"("}]})";
    }
    void expect_no_secret(const std::string& text, const std::string& where) const {
        for (const auto& s : ws_.secrets()) {
            EXPECT_EQ(text.find(s), std::string::npos) << where << " holds a secret";
        }
    }

    Workspace ws_;
    FakeModelServer local_;
    FakeModelServer openai_;
    FakeModelServer anthropic_;
};

TEST_F(Guard, ToolOutputIsRedactedAndToolCallsRestored) {
    // Chat and Messages, buffered and streamed: the remote sees placeholders where the .env
    // file had keys (the same ones on every turn), the client's tool call carries the real
    // password, the reply says what was done, and neither the trace log, /stats nor /metrics
    // hold a secret.
    start_with();
    struct Case {
        bool messages;
        bool stream;
        FakeModelServer* remote;
    };
    const Case cases[] = {{false, false, &openai_},
                          {false, true, &openai_},
                          {true, false, &anthropic_},
                          {true, true, &anthropic_}};
    std::string first_sent;
    for (const auto& c : cases) {
        std::string path = c.messages ? "/v1/messages" : "/v1/chat/completions";
        auto before = c.remote->received().size();
        auto reply = post(path, tool_turn(c.messages, c.stream));
        ASSERT_EQ(reply.status, 200) << path << " " << reply.body;
        EXPECT_EQ(reply.header("x-talvorin-guard"), "redacted=3") << path;
        auto got = c.remote->received();
        ASSERT_EQ(got.size(), before + 1);
        const std::string& sent = got.back().body;
        expect_no_secret(sent, "the remote's request");
        EXPECT_NE(sent.find("AWS_ACCESS_KEY_ID=TALVORIN_SECRET_"), std::string::npos) << sent;
        EXPECT_NE(sent.find("APP_ENV=production"), std::string::npos);
        std::string ph = placeholder_after(sent, "postgres://app:");
        if (first_sent.empty()) first_sent = ph;
        EXPECT_EQ(ph, first_sent) << "one secret, one placeholder";
        EXPECT_EQ(command_in(reply.body, c.messages, c.stream),
                  "export DATABASE_URL=postgres://app:" + ws_.db_password + "@db.internal:5432/app")
            << path << " stream=" << c.stream << "\n"
            << reply.body;
    }
    EXPECT_TRUE(local_.requests().empty());
    EXPECT_TRUE(logged("Guard: secrets in a request bound for a remote API"));
    EXPECT_NE(log().find("aws-access-key-id=1, secret-assignment=1, url-password=1"),
              std::string::npos)
        << log();
    expect_no_secret(log(), "the log");
    expect_no_secret(stats(), "/stats");
    auto metrics = get(url("/metrics")).body;
    expect_no_secret(metrics, "/metrics");
    EXPECT_NE(
        metrics.find(R"(talvorin_guard_findings_total{rule="url-password",action="redact"} 4)"),
        std::string::npos)
        << metrics;
}

TEST_F(Guard, ConfiguredKeyPastedIntoAPromptNeverTravels) {
    // The upstream key of this proxy's own file, pasted by a user, goes out as a placeholder
    // (also to a remote other than the one it belongs to).
    start_with();
    auto reply = chat(R"({"model":"gpt-x","messages":[{"role":"user","content":"why is )" +
                      ws_.upstream_key + R"( rejected?"}]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(openai_.received().size(), 1u);
    expect_no_secret(openai_.received()[0].body, "the remote's request");
    EXPECT_NE(openai_.received()[0].body.find("why is TALVORIN_SECRET_"), std::string::npos);
    EXPECT_EQ(reply.header("x-talvorin-guard"), "redacted=1");
    expect_no_secret(log(), "the log");
}

TEST_F(Guard, BlockAnswers403InTheEndpointsShape) {
    // A blocked request never leaves: chat and Messages refuse it in their own error shapes,
    // naming the rule and where it was found, never the value.
    start_with("guard:\n  action: block\n");
    auto c = chat(tool_turn(false, false));
    EXPECT_EQ(c.status, 403);
    EXPECT_EQ(c.header("x-talvorin-guard"), "blocked");
    auto cv = bj::parse(c.body);
    EXPECT_EQ(cv.at("error").at("code"), "SECRET_DETECTED");
    std::string message(cv.at("error").at("message").as_string());
    EXPECT_NE(message.find("rule aws-access-key-id"), std::string::npos) << message;
    EXPECT_NE(message.find("messages[2] at offset"), std::string::npos) << message;
    auto m = post("/v1/messages", tool_turn(true, true));
    EXPECT_EQ(m.status, 403);
    auto mv = bj::parse(m.body);
    EXPECT_EQ(mv.at("type"), "error");
    EXPECT_EQ(mv.at("error").at("type"), "permission_error");
    expect_no_secret(c.body + m.body, "the refusals");
    EXPECT_TRUE(openai_.received().empty());
    EXPECT_TRUE(anthropic_.received().empty());
    expect_no_secret(log(), "the log");
}

TEST_F(Guard, LocalKeepsTheRequestOnTheLocalModel) {
    // A rule whose action is local sends the request to the local model, secrets and all
    // (it is inside the boundary), with no remote fallback: when the local model is down the
    // client gets the error, and the remote is never called.
    start_with("guard:\n  patterns:\n    - {name: url-password, action: local}\n");
    auto reply = chat(tool_turn(false, false));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("x-talvorin-routed-to"), "local");
    EXPECT_EQ(reply.header("x-talvorin-guard"), "local");
    ASSERT_EQ(local_.requests().size(), 1u);
    EXPECT_NE(local_.requests()[0].body.find(ws_.db_password), std::string::npos);
    EXPECT_NE(local_.requests()[0].body.find(R"("model":"local-m")"), std::string::npos);
    Reply dropped;
    dropped.drop = true;
    local_.reply(dropped);
    for (bool stream : {false, true}) {
        auto failed = chat(tool_turn(false, stream));
        EXPECT_EQ(failed.status, 502) << failed.body;
    }
    EXPECT_TRUE(openai_.received().empty());
    // Without the local rule's secret the request goes remote as usual.
    auto plain = chat(R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}]})");
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.has_header("x-talvorin-guard"));
    EXPECT_EQ(openai_.received().size(), 1u);
}

TEST_F(Guard, LogActionRelaysUnchanged) {
    // log relays the request as sent, says so and counts it.
    start_with("guard:\n  action: log\n");
    auto body = tool_turn(false, false);
    auto reply = chat(body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("x-talvorin-guard"), "logged=3");
    ASSERT_EQ(openai_.received().size(), 1u);
    EXPECT_EQ(openai_.received()[0].body, body);
    expect_no_secret(log(), "the log");
}

TEST_F(Guard, DisabledGuardScansNothing) {
    // With guard.enabled false the request goes as sent, with no guard header or log line.
    start_with("guard:\n  enabled: false\n");
    auto body = tool_turn(false, false);
    auto reply = chat(body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.has_header("x-talvorin-guard"));
    ASSERT_EQ(openai_.received().size(), 1u);
    EXPECT_EQ(openai_.received()[0].body, body);
    EXPECT_EQ(log().find("Guard:"), std::string::npos);
}

}  // namespace
}  // namespace talvorin::test
