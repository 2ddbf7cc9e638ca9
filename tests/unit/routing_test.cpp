// The routing decision as a table: every route and fallback, decided without a socket.
#include <gtest/gtest.h>

#include "protocols/reader.hpp"
#include "server/routing.hpp"

namespace talvorin {
namespace {

// A configuration with a small local budget (max_context 400: 600 bytes, 200 per message),
// one keyed upstream and a default one.
Config routing_config(std::vector<std::string> intents = {"SHELL", "META"},
                      float threshold = 0.8f) {
    Config c;
    c.server.upstream_url = "http://remote/v1";
    c.llm.endpoint = "http://local/v1/chat/completions";
    c.llm.model = "local-m";
    c.llm.max_context = 400;
    c.routing.fast_local_intents = std::move(intents);
    c.routing.confidence_threshold = threshold;
    c.upstreams.clear();      // none but the one below
    c.routing.rules.clear();  // the classifier's route and the cut are what these tables test
    c.upstreams.push_back({"keyed", "http://keyed/api", "sk-up", "ua/1", {"keyed-model"}});
    return c;
}

// Builds a chat request by splicing text into JSON. Nothing is escaped, so `messages` must be a
// JSON array and `extra`, when given, must start with its own comma.
ChatCompletionRequest request(const std::string& model, const std::string& messages,
                              const std::string& extra = "") {
    auto r = decode_request(R"({"model":")" + model + R"(","messages":)" + messages + extra + "}");
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. After a
    // failure the caller goes on with an empty request.
    EXPECT_TRUE(r) << messages;
    return r ? std::move(*r) : ChatCompletionRequest{};
}

// "local" or "remote" or "fallback" followed by where it goes and what body edits it makes.
std::string describe(const Attempt& a) {
    // Any kind other than Local and Remote is written as "fallback", so a new AttemptKind would
    // need its own branch here.
    std::string s = a.kind == AttemptKind::Local    ? "local"
                    : a.kind == AttemptKind::Remote ? "remote"
                                                    : "fallback";
    s += " " + a.url;
    // The part appears only when the body's model is rewritten. Its absence in an expected string
    // therefore asserts that the client's model name goes out untouched.
    if (a.edits.model) s += " model=" + std::string(*a.edits.model);
    // No edit and an edit that keeps everything read differently: an unset list prints nothing,
    // while a list holding just the first message prints " keep=0".
    if (a.edits.messages) {
        s += " keep=";
        // Indexes are joined without a separator, so "keep=02" means messages 0 and 2. This stays
        // unambiguous only while the tables use fewer than eleven messages.
        for (auto i : *a.edits.messages) s += std::to_string(i);
    }
    if (a.edits.request_usage) s += " +usage";
    return s;
}

std::string describe(const RoutePlan& p) {
    std::string s = describe(p.primary);
    for (FallbackOn on : {FallbackOn::LocalFailure, FallbackOn::ContextOverflow}) {
        if (const Attempt* f = p.fallback_for(on)) {
            s += on == FallbackOn::LocalFailure ? " | unreachable: " : " | overflow: ";
            s += describe(*f);
        }
    }
    return s;
}

// The plan's attempts as `describe` writes them, and its one decision line (or none).
void expect_plan(const RoutePlan& plan, const std::string& attempts, const std::string& line,
                 const char* name) {
    // Comparing one string checks kind, URL, edits and fallbacks together, and a mismatch prints
    // both plans in full. The name tells which table row failed.
    EXPECT_EQ(describe(plan), attempts) << name;
    if (line.empty()) {
        EXPECT_TRUE(plan.lines.empty()) << name;
    } else {
        // ASSERT protects the index on the next line. It returns from this helper only, so the
        // caller's loop still runs its remaining rows.
        ASSERT_EQ(plan.lines.size(), 1u) << name;
        EXPECT_EQ(plan.lines[0], line) << name;
    }
}

TEST(RoutePlan, EveryRouteAndFallback) {
    // Longer than both the whole budget and the share of a single message, so a message holding it
    // can never be kept.
    const std::string big(700, 'z');
    // The classifier reads this text as SHELL at 0.80, which just reaches the default threshold.
    const std::string shell = R"({"role":"user","content":"list the files"})";
    struct Case {
        const char* name;
        Config config;
        std::string model;
        std::string messages;
        // The mode changes the plan as well as the log line. A streamed local attempt gets
        // separate fallbacks for an unreachable server and for an overflow, a buffered fast route
        // gets only the first, and a buffered request naming the local model gets none.
        RelayMode mode;
        std::string plan;
        std::string line;  // the decision's line, if any
    };
    // In the row that is cut, the messages are a system prompt, the 700-byte user turn and the
    // shell turn. The middle one does not fit, which leaves indexes 0 and 2: "keep=02" and
    // "messages 2/3". Where the cut would lose the user's last turn, or would keep nothing, the
    // plan goes remote and the line says so. The bypass row names the local model and still goes
    // upstream.
    const Case cases[] = {
        {"remote by default", routing_config(), "gpt-x", R"([{"role":"user","content":"hello"}])",
         RelayMode::Buffered, "remote http://remote/v1/chat/completions", ""},
        {"keyed upstream", routing_config(), "keyed-model",
         R"([{"role":"user","content":"hello"}])", RelayMode::Buffered,
         "remote http://keyed/api/chat/completions", ""},
        {"explicit local, buffered: no fallback", routing_config(), "local-m", "[" + shell + "]",
         RelayMode::Buffered, "local http://local/v1/chat/completions", ""},
        {"explicit local, streamed: fallbacks A and B with the client's request", routing_config(),
         "local-m", "[" + shell + "]", RelayMode::Streamed,
         "local http://local/v1/chat/completions +usage | unreachable: fallback "
         "http://remote/v1/chat/completions +usage | overflow: fallback "
         "http://remote/v1/chat/completions +usage",
         ""},
        {"fast local, buffered: cut, falls back to the upstream", routing_config(), "gpt-x",
         R"([{"role":"system","content":"s"},{"role":"user","content":")" + big + R"("},)" + shell +
             "]",
         RelayMode::Buffered,
         "local http://local/v1/chat/completions model=local-m keep=02 | unreachable: remote "
         "http://remote/v1/chat/completions",
         "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 2/3"},
        {"fast local, streamed", routing_config(), "gpt-x", "[" + shell + "]", RelayMode::Streamed,
         "local http://local/v1/chat/completions model=local-m keep=0 +usage | unreachable: "
         "fallback "
         "http://remote/v1/chat/completions +usage | overflow: fallback "
         "http://remote/v1/chat/completions +usage",
         "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1"},
        {"nothing fits: remote", routing_config(), "gpt-x",
         R"([{"role":"user","content":"list the files )" + big + R"("}])", RelayMode::Buffered,
         "remote http://remote/v1/chat/completions",
         "Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, "
         "falling back"},
        {"a cut without the user's turn: remote", routing_config(), "gpt-x",
         R"([{"role":"user","content":"list the files )" + big +
             R"("},{"role":"system","content":"s"}])",
         RelayMode::Streamed, "remote http://remote/v1/chat/completions +usage",
         "Fast routing: intent=SHELL conf=0.80 — all 2 messages exceed local budget, falling back "
         "to remote"},
        {"never a user turn, UNKNOWN listed: local with the system messages",
         routing_config({"UNKNOWN"}, 0.3f), "gpt-x",
         R"([{"role":"system","content":"s"},{"role":"assistant","content":"a"}])",
         RelayMode::Buffered,
         "local http://local/v1/chat/completions model=local-m keep=0 | unreachable: remote "
         "http://remote/v1/chat/completions",
         "Fast routing (non-stream): intent=UNKNOWN conf=0.30 → local LLM, messages 1/2"},
        {"never a user turn and nothing to keep: remote", routing_config({"UNKNOWN"}, 0.3f),
         "gpt-x", R"([{"role":"assistant","content":"a"}])", RelayMode::Streamed,
         "remote http://remote/v1/chat/completions +usage",
         "Fast routing: intent=UNKNOWN conf=0.30 — all 1 messages exceed local budget, falling "
         "back to remote"},
        {"below the threshold: remote", routing_config({"SHELL"}, 0.9f), "gpt-x", "[" + shell + "]",
         RelayMode::Buffered, "remote http://remote/v1/chat/completions", ""},
        {"bypass: straight to the upstream", routing_config(), "local-m", "[" + shell + "]",
         RelayMode::Bypass, "remote http://remote/v1/chat/completions", ""},
    };
    for (const auto& c : cases) {
        auto r = request(c.model, c.messages);
        // An empty client context: no headers to forward and no query, so the expected URLs end at
        // the path.
        auto plan = plan_route(c.config, r, ClientContext{{}, {}, ""}, c.mode);
        expect_plan(plan, c.plan, c.line, c.name);
    }
}

// What each attempt carries: credentials by the upstream's rule, the client's headers only
// upstream, the query everywhere, and whether the stream's usage is the proxy's to hide.
TEST(RoutePlan, HeadersQueryAndUsage) {
    auto config = routing_config();
    // The `connection` header names x-hop, which makes x-hop a hop-by-hop header that must be
    // dropped together with `connection` itself. The cookie and the proxy's own bypass header must
    // not travel either.
    net::Headers headers{{"authorization", "Bearer client"},
                         {"x-api-key", "k"},
                         {"openai-organization", "org"},
                         {"connection", "x-hop"},
                         {"x-hop", "1"},
                         {"cookie", "c"},
                         {"x-talvorin-bypass", "true"}};
    // The context is built from the request target, so the query after the question mark is split
    // off here and reappears on the URL of each attempt.
    auto client = client_context(headers, "/v1/chat/completions?api-version=1", {});
    // An empty message list gives the classifier nothing to match, so this request takes the
    // default upstream, which has no key of its own.
    auto remote = plan_route(config, request("gpt-x", "[]"), client, RelayMode::Streamed);
    EXPECT_EQ(remote.primary.url, "http://remote/v1/chat/completions?api-version=1");
    EXPECT_EQ(remote.primary.auth_source, "client-passthrough");
    std::string names;
    // Names and values are joined in order, each followed by a space. The comparison thus catches
    // a missing, extra, changed or reordered header, and the expected text needs its trailing
    // space.
    for (const auto& h : remote.primary.headers) names += h.name + "=" + h.value + " ";
    EXPECT_EQ(names, "authorization=Bearer client x-api-key=k openai-organization=org ");
    // The client said nothing about usage, so the proxy asks for it on its own account and has to
    // keep it out of the client's stream.
    EXPECT_TRUE(remote.hide_usage);

    // The same client against an upstream with its own key, this time with `stream_options`
    // spelled out in the body.
    auto keyed = plan_route(
        config, request("keyed-model", "[]", R"(,"stream_options":{"include_usage":false})"),
        client, RelayMode::Streamed);
    // The string is shared with the check above and would otherwise still hold the first plan's
    // headers.
    names.clear();
    for (const auto& h : keyed.primary.headers) names += h.name + "=" + h.value + " ";
    // The configured key replaces both of the client's credentials, `authorization` as well as
    // `x-api-key`, so neither reaches an upstream that has its own. The organization header is no
    // credential by this rule and still passes.
    EXPECT_EQ(names, "authorization=Bearer sk-up user-agent=ua/1 openai-organization=org ");
    EXPECT_EQ(keyed.primary.auth_source, "upstream-config");
    // Having `stream_options` in the request is enough to turn hiding off, even when it sets
    // include_usage to false.
    EXPECT_FALSE(keyed.hide_usage);

    auto local = plan_route(config, request("local-m", "[]"), client, RelayMode::Buffered);
    // The local server gets the query like any upstream, but none of the client's headers,
    // credentials included.
    EXPECT_EQ(local.primary.url, "http://local/v1/chat/completions?api-version=1");
    EXPECT_TRUE(local.primary.headers.empty());
    // A prefix, hence the trailing space: the cause of the failure can be put after it.
    EXPECT_EQ(local.primary.failure, "Failed to call local LLM: ");
}

// Which turns of Messages and Responses carry the user's own words, however the client
// escapes them, and what each turn is to the cut.
TEST(ConversationReader, TypedTurns) {
    struct Case {
        std::string content;  // a user turn's content
        // Whether the turn holds words the user wrote. It is checked apart from the role because
        // the two can differ: a tool result followed by the text "stop" is typed and still has the
        // role Tool.
        bool typed;
        MessageRole role;
    };
    const Case cases[] = {
        {R"("list the files")", true, MessageRole::User},
        {R"("  \n\t ")", false, MessageRole::Other},
        {R"("\u0020")", false, MessageRole::Other},
        {R"("<system-reminder>x</system-reminder>")", false, MessageRole::Other},
        {R"("\n<system-reminder>x</system-reminder>\n")", false, MessageRole::Other},
        {R"("\u003csystem-reminder>x<\/system-reminder>")", false, MessageRole::Other},
        {R"("<system-reminder>x</system-reminder> and my words")", true, MessageRole::User},
        {R"([{"type":"text","text":"<system-reminder>x</system-reminder>"},{"type":"text","text":"hi"}])",
         true, MessageRole::User},
        {R"([{"type":"image","source":{}},{"type":"text","text":""}])", false, MessageRole::Other},
        {R"([{"type":"tool_result","tool_use_id":"t","content":"out"}])", false, MessageRole::Tool},
        {R"([{"type":"tool_result","tool_use_id":"t","content":"out"},{"type":"text","text":"stop"}])",
         true, MessageRole::Tool},
        {R"([{"type":"input_text","text":"hi"}])", true, MessageRole::User},
        {R"([{"type":"document","text":"not typed"}])", false, MessageRole::Other},
        {"null", false, MessageRole::Other},
    };
    for (const auto& c : cases) {
        // The content is spliced in as raw JSON, which lets a row use a string, a list of blocks
        // or null.
        auto r = decode_request(
            R"({"model":"m","messages":[{"role":"user","content":)" + c.content + "}]}",
            Endpoint::Messages);
        ASSERT_TRUE(r) << c.content << ": " << r.error().message;
        // Guards the index used by the checks that follow.
        ASSERT_EQ(r->messages.size(), 1u);
        EXPECT_EQ(r->messages[0].user_text, c.typed) << c.content;
        EXPECT_EQ(r->messages[0].role, c.role) << c.content;
        // A turn marked as typed must also yield text, since the classifier would otherwise be
        // asked about an empty string.
        if (c.typed) {
            EXPECT_FALSE(content_of(*r, r->messages[0]).text_content().empty()) << c.content;
        }
    }
    // The lenient reading: elements that are not objects, items without a role, a string input.
    auto items = decode_request(
        R"({"model":"m","input":[1,{"type":"reasoning","summary":[]},{"role":"system","content":"s"}]})",
        Endpoint::Responses);
    ASSERT_TRUE(items);
    // The number 1 and the item without a role keep their places as Other, so an index in this
    // list is still the position in the client's array.
    ASSERT_EQ(items->messages.size(), 3u);
    EXPECT_EQ(items->messages[0].role, MessageRole::Other);
    EXPECT_EQ(items->messages[1].role, MessageRole::Other);
    EXPECT_EQ(items->messages[2].role, MessageRole::System);
    // What the proxy must have to route: a model, and Messages' list.
    EXPECT_FALSE(decode_request(R"({"messages":[]})", Endpoint::Messages));
    EXPECT_FALSE(decode_request(R"({"model":"m"})", Endpoint::Messages));
    // Unlike Messages, Responses may leave out its input; the next check shows that an input which
    // is present must still have a usable type.
    EXPECT_TRUE(decode_request(R"({"model":"m"})", Endpoint::Responses));
    EXPECT_FALSE(decode_request(R"({"model":"m","input":7})", Endpoint::Responses));
    // The type of `stream` is checked even for an endpoint whose other fields are not looked at
    // here.
    EXPECT_FALSE(decode_request(R"({"model":"m","stream":"yes"})", Endpoint::Embeddings));
}

// Messages and Responses go by the classifier over the turns the user typed; the cut keeps
// the system prompt outside the list and starts only at such a turn. The other endpoints go
// by model alone.
TEST(RoutePlan, OtherProtocolsByTheirOwnTurns) {
    auto config = routing_config();
    UpstreamConfig anthropic;
    anthropic.name = "anthropic";
    anthropic.url = "http://anth/v1";
    anthropic.protocols = {"messages"};
    config.upstreams.push_back(anthropic);
    auto no_messages = config;
    no_messages.llm.protocols = {"chat", "responses"};
    auto roomy = config;
    roomy.llm.max_context = 4000;
    auto to_the_result = config;  // the tail's budget reaches back to the tool result
    to_the_result.llm.max_context = 520;

    const std::string big(300, 'z');
    const std::string reminder =
        R"({"type":"text","text":"<system-reminder>list the files</system-reminder>\n"})";
    const std::string tool_use =
        R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{"p":")" +
        big + R"("}}]})";
    const std::string tool_result =
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" + big +
        R"("},)" + reminder + "]}";
    const std::string small_result =
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]})";
    struct Case {
        const char* name;
        const Config* config;
        Endpoint endpoint;
        std::string body;
        RelayMode mode;
        std::string plan;
        std::string line;
    };
    const Case cases[] = {
        {"messages: a typed shell turn goes local whole, model renamed", &config,
         Endpoint::Messages,
         R"({"model":"claude-x","system":"s","messages":[{"role":"user","content":[)" + reminder +
             R"(,{"type":"text","text":"list the files"}]}]})",
         RelayMode::Streamed,
         "local http://local/v1/messages model=local-m | unreachable: fallback "
         "http://anth/v1/messages | overflow: fallback http://anth/v1/messages",
         "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1"},
        {"messages: tool results and reminders are not the user's words", &config,
         Endpoint::Messages,
         R"({"model":"claude-x","messages":[{"role":"user","content":"design a new architecture"},)" +
             tool_use + "," + tool_result + R"(,{"role":"user","content":[)" + reminder + "]}]}",
         RelayMode::Buffered, "remote http://anth/v1/messages", ""},
        {"messages: the cut starts at a typed turn, never at a tool result", &to_the_result,
         Endpoint::Messages,
         R"({"model":"claude-x","messages":[{"role":"user","content":"list the files"},)" +
             tool_use + "," + small_result +
             R"(,{"role":"assistant","content":"a"},{"role":"user","content":"ls again"}]})",
         RelayMode::Buffered,
         "local http://local/v1/messages model=local-m keep=4 | unreachable: remote "
         "http://anth/v1/messages",
         "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/5"},
        {"messages: a large system prompt leaves room for less", &config, Endpoint::Messages,
         R"({"model":"claude-x","system":")" + std::string(500, 's') +
             R"(","messages":[{"role":"user","content":"list the files"}]})",
         RelayMode::Buffered, "remote http://anth/v1/messages",
         "Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, "
         "falling back"},
        {"messages: a local server that does not speak it", &no_messages, Endpoint::Messages,
         R"({"model":"claude-x","messages":[{"role":"user","content":"list the files"}]})",
         RelayMode::Buffered, "remote http://anth/v1/messages", ""},
        {"responses: instructions as developer items, the last user item", &roomy,
         Endpoint::Responses,
         R"({"model":"gpt-x","store":false,"input":[{"role":"developer","content":"d"},{"type":"message","role":"user","content":[{"type":"input_text","text":"list the files"}]},{"type":"function_call","call_id":"c","name":"sh","arguments":"{}"},{"type":"function_call_output","call_id":"c","output":"x"}]})",
         RelayMode::Streamed,
         "local http://local/v1/responses model=local-m | unreachable: fallback "
         "http://remote/v1/responses | overflow: fallback http://remote/v1/responses",
         "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 4/4"},
        {"responses: an instruction between turns keeps its place", &roomy, Endpoint::Responses,
         R"({"model":"gpt-x","input":[{"role":"user","content":"hi"},{"role":"developer","content":"d"},{"role":"assistant","content":"a"},{"role":"user","content":"list the files"}]})",
         RelayMode::Buffered,
         "local http://local/v1/responses model=local-m | unreachable: remote "
         "http://remote/v1/responses",
         "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 4/4"},
        {"responses: a plain string input", &config, Endpoint::Responses,
         R"({"model":"gpt-x","input":"list the files"})", RelayMode::Buffered,
         "local http://local/v1/responses model=local-m | unreachable: remote "
         "http://remote/v1/responses",
         "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"},
        {"responses: state held upstream goes remote", &config, Endpoint::Responses,
         R"({"model":"gpt-x","previous_response_id":"resp_1","input":"list the files"})",
         RelayMode::Buffered, "remote http://remote/v1/responses", ""},
        {"responses: a stored conversation goes remote", &config, Endpoint::Responses,
         R"({"model":"gpt-x","conversation":"conv_1","input":"list the files"})",
         RelayMode::Buffered, "remote http://remote/v1/responses", ""},
        {"responses: the explicit local model as is", &config, Endpoint::Responses,
         R"({"model":"local-m","input":"design"})", RelayMode::Buffered,
         "local http://local/v1/responses", ""},
        {"completions: by model only", &config, Endpoint::Completions,
         R"({"model":"gpt-x","prompt":"list the files"})", RelayMode::Streamed,
         "remote http://remote/v1/completions +usage", ""},
        {"count_tokens: local model", &config, Endpoint::CountTokens,
         R"({"model":"local-m","messages":[]})", RelayMode::Buffered,
         "local http://local/v1/messages/count_tokens", ""},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.body, c.endpoint);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        auto plan = plan_route(*c.config, *r, ClientContext{{}, {}, ""}, c.mode);
        EXPECT_FALSE(plan.unserved) << c.name;
        expect_plan(plan, c.plan, c.line, c.name);
    }
    // Messages with no upstream that speaks it: nothing to send; the local model still serves.
    auto bare = routing_config();
    auto typed = decode_request(
        R"({"model":"claude-x","messages":[{"role":"user","content":"list the files"}]})",
        Endpoint::Messages);
    EXPECT_TRUE(plan_route(bare, *typed, {}, RelayMode::Streamed).unserved);
    auto local = decode_request(R"({"model":"local-m","messages":[]})", Endpoint::Messages);
    auto plan = plan_route(bare, *local, {}, RelayMode::Streamed);
    EXPECT_FALSE(plan.unserved);
    EXPECT_EQ(describe(plan), "local http://local/v1/messages");
    // Forced local there: the fast route's cut and rename, with no fallback to take.
    ClientContext forced;
    forced.route = RouteChoice::Local;
    auto steered = plan_route(bare, *typed, forced, RelayMode::Streamed);
    expect_plan(steered, "local http://local/v1/messages model=local-m",
                "Fast routing: forced by x-talvorin-route → local LLM, messages 1/1", "forced");
    EXPECT_FALSE(steered.fast());
}

// The client's `x-talvorin-route`, the configured local models and upstream model patterns.
TEST(RoutePlan, SteeredByHeaderAndPatterns) {
    auto config = routing_config();
    config.routing.local_models = {"small-*"};
    // The name keyed-model is now listed by two upstreams, and the one added first must win. The
    // two nullopt fields mean no key and no user agent of its own.
    config.upstreams.push_back(
        {"family", "http://family/v1", std::nullopt, std::nullopt, {"fam-*", "keyed-model"}});
    // Sets only the route and leaves the headers and query empty, so differences between rows come
    // from steering alone.
    auto with_route = [](RouteChoice route) {
        ClientContext c;
        c.route = route;
        return c;
    };
    // Classifies as ARCHITECTURE, which is not among the fast intents. Left to the classifier it
    // goes remote, so a local plan for it can only come from the header.
    const std::string design = R"([{"role":"user","content":"design a new parser"}])";
    struct Case {
        const char* name;
        Endpoint endpoint;
        std::string body;
        RouteChoice route;
        RelayMode mode;
        std::string plan;
        std::string line;
        // An empty intent means the classifier was not consulted. "UNKNOWN" means that it was and
        // found nothing, as for an empty message list.
        std::string_view intent;
    };
    // Forcing a route decides before the classifier, and the log line names what forced it: the
    // header or routing.local_models. Embeddings forced to the local server keep the client's
    // model and have no messages to count, so their line ends after "local LLM". A model matching
    // "small-*" is renamed to local-m, since the local server is addressed by its own name.
    const Case cases[] = {
        {"local: the classifier is not asked", Endpoint::Chat,
         R"({"model":"gpt-x","messages":)" + design + "}", RouteChoice::Local, RelayMode::Buffered,
         "local http://local/v1/chat/completions model=local-m keep=0 | unreachable: remote "
         "http://remote/v1/chat/completions",
         "Fast routing (non-stream): forced by x-talvorin-route → local LLM, messages 1/1", ""},
        {"local: embeddings go to the local server unchanged", Endpoint::Embeddings,
         R"({"model":"text-embed","input":"a"})", RouteChoice::Local, RelayMode::Buffered,
         "local http://local/v1/embeddings | unreachable: remote http://remote/v1/embeddings",
         "Fast routing (non-stream): forced by x-talvorin-route → local LLM", ""},
        {"remote: the local model's name goes to its upstream", Endpoint::Chat,
         R"({"model":"local-m","messages":[{"role":"user","content":"list the files"}]})",
         RouteChoice::Remote, RelayMode::Streamed,
         "remote http://remote/v1/chat/completions +usage", "", ""},
        {"auto: the classifier's verdict, remote", Endpoint::Chat,
         R"({"model":"gpt-x","messages":)" + design + "}", RouteChoice::Auto, RelayMode::Buffered,
         "remote http://remote/v1/chat/completions", "", "ARCHITECTURE"},
        {"a local model pattern", Endpoint::Responses,
         R"({"model":"small-fast","input":"summarise the title"})", RouteChoice::Auto,
         RelayMode::Buffered,
         "local http://local/v1/responses model=local-m | unreachable: remote "
         "http://remote/v1/responses",
         "Fast routing (non-stream): forced by routing.local_models → local LLM, messages 1/1", ""},
        {"an upstream pattern", Endpoint::Chat, R"({"model":"fam-large","messages":[]})",
         RouteChoice::Auto, RelayMode::Buffered, "remote http://family/v1/chat/completions", "",
         "UNKNOWN"},
        {"an exact name wins over an earlier pattern", Endpoint::Chat,
         R"({"model":"keyed-model","messages":[]})", RouteChoice::Auto, RelayMode::Buffered,
         "remote http://keyed/api/chat/completions", "", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.body, c.endpoint);
        ASSERT_TRUE(r) << c.name;
        auto plan = plan_route(config, *r, with_route(c.route), c.mode);
        expect_plan(plan, c.plan, c.line, c.name);
        // Tells apart plans that look the same: a remote plan forced by the header and one chosen
        // after classification differ only here.
        EXPECT_EQ(plan.intent, c.intent) << c.name;
    }
    // With no intent listed the classifier is not asked.
    auto none = routing_config({});
    auto shell =
        decode_request(R"({"model":"gpt-x","messages":[{"role":"user","content":"ls -la"}]})");
    auto unasked = plan_route(none, *shell, {}, RelayMode::Buffered);
    EXPECT_EQ(describe(unasked), "remote http://remote/v1/chat/completions");
    EXPECT_EQ(unasked.intent, "");
    // Patterns are not configured names.
    auto names = config.configured_models();
    EXPECT_EQ(std::count(names.begin(), names.end(), "fam-*"), 0);
    // Both upstreams list this name, and the result keeps the duplicate.
    EXPECT_EQ(std::count(names.begin(), names.end(), "keyed-model"), 2);
}

TEST(ModelPatterns, GlobMatch) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // A star takes any run of characters, even an empty one, and a question mark takes exactly
    // one. The whole name has to match: with "gpt-?o" against "gpt-4.o", the question mark takes
    // the 4 and the o then meets the dot. "a*b*c" needs the star to reach past the first b and
    // fails when the name ends without a c.
    const Case cases[] = {
        {"claude-*", "claude-3-5-haiku", true},
        {"claude-*", "claude-", true},
        {"claude-*", "claud", false},
        {"*-haiku-*", "claude-3-haiku-2024", true},
        {"gpt-?o", "gpt-4o", true},
        {"gpt-?o", "gpt-4.o", false},
        {"*", "", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"**x", "yyx", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

}  // namespace
}  // namespace talvorin
