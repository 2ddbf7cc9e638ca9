// Configuration mapping rules, defaults, validation order and upstream resolution.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "config.hpp"
#include "inert_keys.hpp"
#include "logging.hpp"
#include "server/forwarding.hpp"
#include "server/passthrough.hpp"

namespace talvorin {
namespace {

Config load_ok(const std::string& yaml) {
    auto c = Config::from_yaml(yaml);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
    return c ? *c : Config{};
}

std::string load_err(const std::string& yaml) {
    auto c = Config::from_yaml(yaml);
    EXPECT_FALSE(c.has_value()) << yaml;
    return c ? "" : c.error().display();
}

// An empty mapping is a complete configuration with every default.
TEST(ConfigDefaults, EmptyMappingTakesEveryDefault) {
    for (const char* doc : {"{}", ""}) {
        Config c = load_ok(doc);
        EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
        EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
        EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
        EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
        EXPECT_EQ(c.llm.max_context, 8192u);
        EXPECT_EQ(c.llm.temperature, 0.1f);
        EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
        EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
        EXPECT_EQ(c.image_pipeline.allowed_extensions.size(), 6u);
        EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
        EXPECT_EQ(c.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
        EXPECT_EQ(c.cache.cache_dir, ".cache/talvorin");
        EXPECT_EQ(c.logging.level, "info");
        EXPECT_FALSE(c.logging.file.has_value());
        // Anthropic's API for Messages; the rest goes to server.upstream_url.
        ASSERT_EQ(c.upstreams.size(), 1u);
        EXPECT_EQ(c.upstreams[0].url, "https://api.anthropic.com/v1");
        EXPECT_EQ(c.upstreams[0].protocols, std::vector<std::string>{"messages"});
        EXPECT_EQ(c.upstreams[0].models, std::vector<std::string>{"claude-*"});
        EXPECT_EQ(c.upstreams[0].auth_header, "x-api-key");
        EXPECT_FALSE(c.upstreams[0].api_key);
    }
    EXPECT_TRUE(load_ok("upstreams: []\n").upstreams.empty());
}

// Partial sections keep the other keys' defaults; the tool section has two defaults.
TEST(ConfigDefaults, PartialSectionsAndTheTwoToolDefaults) {
    Config c =
        load_ok("llm:\n  model: m\nrouting:\n  local_only_intents: [A]\ntool_execution: {}\n");
    EXPECT_EQ(c.llm.model, "m");
    EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
    EXPECT_EQ(c.routing.fast_local_intents.size(), 2u);
    EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
    EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());
    Config d = load_ok(
        "server:\n  port: 1\nunknown_root: x\ntool_execution:\n  command_timeout_secs: 5\n");
    EXPECT_EQ(d.tool_execution.command_timeout_sec, 30u);
}

// Merge keys apply even when a direct read would succeed; explicit keys win.
TEST(ConfigMerge, MergeKeysAlwaysApplied) {
    Config c = load_ok(
        "base: &b\n  model: merged\n  max_context: 4096\nother: &o\n  max_context: 1\n  top_k: 7\n"
        "llm:\n  <<: [*b, *o]\n  max_context: 2048\n");
    EXPECT_EQ(c.llm.model, "merged");
    EXPECT_EQ(c.llm.max_context, 2048u);
    EXPECT_EQ(c.llm.top_k, 7u);
    Config d = load_ok("defaults: &d\n  bind: \"0.0.0.0:9\"\nserver:\n  <<: *d\n");
    EXPECT_EQ(d.server.bind, "0.0.0.0:9");
}

// Refusals name the key and the position.
TEST(ConfigParse, RefusalsNameKeyAndPosition) {
    struct Case {
        const char* yaml;
        const char* fragment;
    };
    const Case cases[] = {
        {"server:\n  bind: a\n  bind: b\n", "duplicate field `bind`"},
        {"upstreams:\n  - name: x\n", "missing field `url`"},
        {"upstreams:\n  - url: x\n", "missing field `name`"},
        {"image_pipeline:\n  jpeg_quality: 300\n", "expected u8"},
        {"server:\n  upstream_timeout_secs: \"8\"\n", "expected u64"},
        {"server:\n  upstream_timeout_secs: -1\n", "expected u64"},
        {"routing:\n  fast_local_intents: SHELL\n", "expected a sequence"},
        {"llm:\n  temperature: hot\n", "expected f32"},
        {"cache:\n  enabled: yes\n", "expected a boolean"},
        {"server: [1\n", "Failed to parse configuration"},
        // yaml-cpp alone would take these as closed
        {"server:\n  bind: \"127.0.0.1:1",
         "end of stream inside a quoted scalar at line 2 column 9"},
        {"server:\n  allowed_hosts: ['a', 'it''s\n", "quoted scalar at line 2 column 24"},
    };
    for (const auto& c : cases) {
        std::string e = load_err(c.yaml);
        EXPECT_NE(e.find("Failed to parse configuration: "), std::string::npos) << e;
        EXPECT_NE(e.find(c.fragment), std::string::npos) << c.yaml << " -> " << e;
        EXPECT_NE(e.find("line"), std::string::npos) << e;
    }
}

// llm.endpoints maps protocol names to base URLs (trailing slashes dropped) and llm.tokenizer
// names a mode; each refusal names the key and its line.
TEST(ConfigParse, LocalEndpointsAndTokenizer) {
    Config c = load_ok(
        "llm:\n  endpoint: \"http://127.0.0.1:8081/v1/chat/completions\"\n  endpoints:\n    "
        "embeddings: \"http://127.0.0.1:8082/v1/\"\n    messages: https://h/anthropic\n  "
        "tokenizer: server\n");
    EXPECT_EQ(c.llm.tokenizer, TokenizerMode::Server);
    EXPECT_EQ(c.llm.url_for(Protocol::Embeddings, "/embeddings"),
              "http://127.0.0.1:8082/v1/embeddings");
    EXPECT_EQ(c.llm.url_for(Protocol::Messages, "/messages"), "https://h/anthropic/messages");
    EXPECT_EQ(c.llm.url_for(Protocol::Chat, "/chat/completions"),
              "http://127.0.0.1:8081/v1/chat/completions");
    EXPECT_EQ(c.llm.url_for(Protocol::Responses, "/responses"),
              "http://127.0.0.1:8081/v1/responses");
    // Chat's own entry replaces llm.endpoint, and /props and /tokenize follow it.
    Config chat = load_ok("llm:\n  endpoints: {chat: \"http://10.0.0.2:9000/v1\"}\n");
    EXPECT_EQ(chat.llm.chat_url(), "http://10.0.0.2:9000/v1/chat/completions");
    EXPECT_EQ(Config{}.llm.tokenizer, TokenizerMode::Auto);
    EXPECT_EQ(load_ok("llm:\n  tokenizer: bytes\n  endpoints: null\n").llm.tokenizer,
              TokenizerMode::Bytes);

    struct Case {
        const char* yaml;
        const char* fragment;
    };
    const Case cases[] = {
        {"llm:\n  endpoints:\n    embedding: \"http://x/v1\"\n",
         "llm.endpoints.embedding: unknown protocol `embedding`, expected chat, messages, "
         "responses, completions or embeddings at line 3 column 5"},
        {"llm:\n  endpoints:\n    chat: ftp://x/v1\n",
         "llm.endpoints.chat: expected an http:// or https:// base URL with a host at line 3"},
        {"llm:\n  endpoints:\n    chat: \"http:///v1\"\n", "base URL with a host at line 3"},
        {"llm:\n  endpoints:\n    chat: [a]\n", "llm.endpoints.chat: invalid type"},
        {"llm:\n  endpoints:\n    chat: http://a/v1\n    chat: http://b/v1\n",
         "duplicate field `chat` at line 4"},
        {"llm:\n  endpoints: [chat]\n",
         "llm.endpoints: invalid type: expected a mapping from "
         "protocol names to base URLs at line 2"},
        {"llm:\n  tokenizer: exact\n",
         "llm.tokenizer: unknown tokenizer `exact`, expected server, auto or bytes at line 2"},
        {"llm:\n  tokenizer: [server]\n", "llm.tokenizer: invalid type"},
    };
    for (const auto& k : cases) {
        std::string e = load_err(k.yaml);
        EXPECT_NE(e.find(k.fragment), std::string::npos) << k.yaml << " -> " << e;
    }
}

// Merge keys that double at every level cannot hang start-up: a 1 KB file that would expand
// to 2^40 mappings is refused at once.
TEST(ConfigParse, MergeKeyBombRefused) {
    std::string yaml = "l0: &l0 {model: m}\n";
    for (int i = 1; i <= 40; ++i) {
        yaml += fmt::format("l{}: &l{} {{<<: [*l{}, *l{}]}}\n", i, i, i - 1, i - 1);
    }
    yaml += "llm:\n  <<: *l40\n";
    std::string e = load_err(yaml);
    EXPECT_NE(e.find("merge keys expand too far"), std::string::npos) << e;
}

// Quotes that open nothing: inside plain scalars, comments and block scalars.
TEST(ConfigParse, QuotesThatOpenNoScalar) {
    Config c = load_ok(
        "# don't \"worry\"\nnotes: |\n  an \"open quote\n\n  and 'another\n\nupstreams:\n"
        "  - name: it's\n    url: http://a\"b  # it's fine\n    models: [\"x\", 'y''s']\n");
    EXPECT_EQ(c.upstreams[0].name, "it's");
    EXPECT_EQ(c.upstreams[0].url, "http://a\"b");
    EXPECT_EQ(c.upstreams[0].models[1], "y's");
}

TEST(ConfigParse, NullOptionalStrings) {
    Config c =
        load_ok("logging:\n  file: null\nupstreams:\n  - name: a\n    url: u\n    api_key: ~\n");
    EXPECT_FALSE(c.logging.file);
    EXPECT_FALSE(c.upstreams[0].api_key);
}

// Validation runs in a fixed order and stops at the first failure.
TEST(ConfigValidation, RulesInOrder) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    const Case cases[] = {
        {"server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n", "server.bind must not be empty"},
        {"server:\n  workers: 1025\n", "server.workers must be at most 1024"},
        {"llm:\n  endpoint: \"\"\n", "llm.endpoint must not be empty"},
        {"routing:\n  confidence_threshold: 1.01\n",
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"routing:\n  confidence_threshold: -0.1\n",
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"image_pipeline:\n  max_dimension: 0\n",
         "image_pipeline.max_dimension must be greater than 0"},
        {"image_pipeline:\n  jpeg_quality: 0\n",
         "image_pipeline.jpeg_quality must be between 1 and 100"},
        {"image_pipeline:\n  jpeg_quality: 101\n",
         "image_pipeline.jpeg_quality must be between 1 and 100"},
        {"upstreams:\n  - {name: a, url: '', models: [m]}\n", "upstreams[a] url must not be empty"},
        {"upstreams:\n  - {name: a, url: u, models: [m]}\n  - {name: b, url: u, models: [m]}\n",
         "upstreams: model 'm' is mapped to multiple upstreams"},
        {"upstreams:\n  - {name: a, url: u, models: [m, m]}\n",
         "upstreams: model 'm' is mapped to multiple upstreams"},
        {"upstreams:\n  - {name: a, url: u, models: [m]}\n  - {name: b, url: u, models: [m]}\n  - "
         "{name: c, url: ''}\n",
         "upstreams: model 'm' is mapped to multiple upstreams"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_err(c.yaml), std::string("Invalid configuration: ") + c.message) << c.yaml;
    }
    for (const char* ok :
         {"routing:\n  confidence_threshold: 1.0\n", "routing:\n  confidence_threshold: 0.0\n",
          "image_pipeline:\n  jpeg_quality: 1\n", "image_pipeline:\n  jpeg_quality: 100\n",
          "upstreams:\n  - {name: a, url: u, models: [M]}\n  - {name: b, url: u, models: [m]}\n"}) {
        load_ok(ok);
    }
}

// The client limits added against hostile clients: their defaults, the per-client share's
// default (an eighth of the budget, never less than one whole body) and its range.
TEST(ConfigValidation, ClientShareOfTheBudget) {
    Config defaults = load_ok("{}");
    EXPECT_EQ(defaults.server.body_min_rate_bytes, 1024u);
    EXPECT_EQ(defaults.server.send_timeout_secs, 60u);
    EXPECT_FALSE(defaults.server.max_buffered_bytes_per_client.has_value());
    struct Share {
        const char* yaml;
        std::uint64_t share;
    };
    for (auto [yaml, share] : {
             Share{"{}", 32u << 20},
             Share{"server:\n  max_buffered_bytes: 1073741824\n", 128u << 20},
             Share{"server:\n  max_buffered_bytes: 67108864\n", 32u << 20},
             Share{"server:\n  max_buffered_bytes_per_client: 33554432\n", 32u << 20},
             Share{"server:\n  max_buffered_bytes_per_client: null\n", 32u << 20},
             Share{"server:\n  max_buffered_bytes_per_client: 268435456\n", 256u << 20},
         }) {
        EXPECT_EQ(buffered_bytes_per_client(load_ok(yaml).server), share) << yaml;
    }
    const std::string range =
        "Invalid configuration: server.max_buffered_bytes_per_client must be between "
        "server.max_body_bytes and server.max_buffered_bytes";
    EXPECT_EQ(load_err("server:\n  max_buffered_bytes_per_client: 1048576\n"), range);
    EXPECT_EQ(load_err("server:\n  max_buffered_bytes_per_client: 268435457\n"), range);
    EXPECT_EQ(load_err("server:\n  body_min_rate_bytes: 1073741825\n"),
              "Invalid configuration: server.body_min_rate_bytes must be at most 1073741824");
}

TEST(ConfigValidation, ApiKeyFromEnvironment) {
    ::setenv("TALVORIN_TEST_KEY", "sk-env", 1);
    Config c = load_ok("upstreams:\n  - {name: a, url: u, api_key: '${TALVORIN_TEST_KEY}'}\n");
    EXPECT_EQ(c.upstreams[0].api_key, "sk-env");
    ::unsetenv("TALVORIN_TEST_KEY");
    EXPECT_EQ(load_err("upstreams:\n  - {name: a, url: u, api_key: '${TALVORIN_TEST_KEY}'}\n"),
              "Invalid configuration: upstreams[a] api_key refers to unset environment variable "
              "TALVORIN_TEST_KEY");
    EXPECT_EQ(load_ok("upstreams:\n  - {name: a, url: u, api_key: literal}\n").upstreams[0].api_key,
              "literal");
}

// The shipped file states every built-in default: loading it gives what no file gives, section
// by section (a default changed in one place only fails here).
TEST(ConfigDefaults, ShippedFileStatesTheBuiltInDefaults) {
    auto shipped = Config::load_from_file(TALVORIN_SOURCE_DIR "/config/default.yaml");
    ASSERT_TRUE(shipped) << shipped.error().display();
    const Config built_in;
    EXPECT_TRUE(shipped->server == built_in.server);
    EXPECT_TRUE(shipped->llm == built_in.llm);
    EXPECT_TRUE(shipped->routing == built_in.routing);
    EXPECT_TRUE(shipped->text_compression == built_in.text_compression);
    EXPECT_TRUE(shipped->image_pipeline == built_in.image_pipeline);
    EXPECT_TRUE(shipped->tool_execution == built_in.tool_execution);
    EXPECT_TRUE(shipped->cache == built_in.cache);
    EXPECT_TRUE(shipped->logging == built_in.logging);
    EXPECT_TRUE(shipped->upstreams == built_in.upstreams);
    EXPECT_TRUE(shipped->pricing == built_in.pricing);
    EXPECT_TRUE(shipped->guard == built_in.guard);
    EXPECT_TRUE(shipped->warnings.empty());
    EXPECT_TRUE(*shipped == built_in);
}

// Where the default configuration sends what the assistants send, with the client's own
// credentials (no key is configured): Messages for claude-* to Anthropic with x-api-key or a
// bearer token as sent, the other protocols and the other /v1/ paths by family.
TEST(ConfigResolve, DefaultUpstreamTable) {
    const Config c = load_ok("{}");
    struct Case {
        Protocol protocol;
        std::string model;
        std::string base_url;  // empty: no upstream (501)
    };
    const Case cases[] = {
        {Protocol::Messages, "claude-sonnet-4-5", "https://api.anthropic.com/v1"},
        {Protocol::Messages, "claude-3-5-haiku-20241022", "https://api.anthropic.com/v1"},
        {Protocol::Messages, "gpt-5", ""},
        {Protocol::Chat, "gpt-4o", "https://api.openai.com/v1"},
        {Protocol::Chat, "claude-sonnet-4-5", "https://api.openai.com/v1"},
        {Protocol::Responses, "gpt-5-codex", "https://api.openai.com/v1"},
        {Protocol::Completions, "gpt-3.5-turbo-instruct", "https://api.openai.com/v1"},
        {Protocol::Embeddings, "text-embedding-3-small", "https://api.openai.com/v1"},
    };
    for (const auto& k : cases) {
        auto s = c.resolve_protocol(k.protocol, k.model);
        EXPECT_EQ(s ? s->base_url : "", k.base_url) << k.model;
        if (!s) continue;
        EXPECT_FALSE(s->api_key) << k.model;
        for (const auto& credential : {net::Header{"x-api-key", "sk-ant-client"},
                                       net::Header{"authorization", "Bearer o"}}) {
            auto client = client_context({credential}, "/", {});
            auto sent = upstream_headers(*s, client);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].name, credential.name);
            EXPECT_EQ(sent[0].value, credential.value);
        }
    }
    struct Path {
        std::string path;
        std::string model;
        std::string base_url;
        Protocol family;
    };
    const Path paths[] = {
        {"/v1/messages/batches", "", "https://api.anthropic.com/v1", Protocol::Messages},
        {"/v1/messages/batches/b_1/results", "", "https://api.anthropic.com/v1",
         Protocol::Messages},
        {"/v1/files", "", "https://api.openai.com/v1", Protocol::Chat},
        {"/v1/responses/resp_1", "", "https://api.openai.com/v1", Protocol::Chat},
        {"/v1/images/generations", "gpt-image-1", "https://api.openai.com/v1", Protocol::Chat},
        {"/v1/moderations", "claude-x", "https://api.openai.com/v1", Protocol::Chat},
    };
    for (const auto& p : paths) {
        EXPECT_TRUE(passthrough_path(p.path)) << p.path;
        auto t = passthrough_target(c, p.path, p.model);
        EXPECT_EQ(t.family, p.family) << p.path;
        ASSERT_TRUE(t.upstream) << p.path;
        EXPECT_EQ(t.upstream->base_url, p.base_url) << p.path;
    }
    for (std::string_view own : {"/v1/models", "/v1/models/gpt-4o", "/v1/chat/completions",
                                 "/v1/messages", "/v1/messages/count_tokens", "/v1/", "/v2/x"}) {
        EXPECT_FALSE(passthrough_path(own)) << own;
    }
    auto none = passthrough_target(load_ok("upstreams: []\n"), "/v1/messages/batches", "");
    EXPECT_EQ(none.family, Protocol::Messages);
    EXPECT_FALSE(none.upstream);
}

TEST(ConfigResolve, ExactNameElseDefault) {
    Config c = load_ok(
        "server:\n  upstream_url: https://default/v1\nupstreams:\n"
        "  - {name: empty, url: https://e/v1}\n"
        "  - {name: a, url: https://a/v1, api_key: k, user_agent: ua, models: [gpt-x]}\n");
    auto hit = *c.resolve_protocol(Protocol::Chat, "gpt-x");
    EXPECT_EQ(hit.base_url, "https://a/v1");
    EXPECT_EQ(hit.api_key, "k");
    EXPECT_EQ(hit.user_agent, "ua");
    auto miss = *c.resolve_protocol(Protocol::Chat, "GPT-X");
    EXPECT_EQ(miss.base_url, "https://default/v1");
    EXPECT_FALSE(miss.api_key);
    EXPECT_FALSE(miss.user_agent);
}

// Candidate order: the path, config/default.yaml, the per-user file; existence decides.
TEST(ConfigLoad, CandidateOrderAndMessages) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("talvorin-load-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "xdg" / "talvorin");
    auto old = fs::current_path();
    fs::current_path(dir);
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);

    auto nf = Config::load("talvorin.yaml");
    ASSERT_FALSE(nf);
    EXPECT_EQ(
        nf.error().debug(),
        R"(NotFound("Configuration file not found: \"talvorin.yaml\". Create one from config/default.yaml"))");

    std::ofstream(dir / "xdg" / "talvorin" / "config.yaml") << "llm:\n  model: user\n";
    fs::path from;
    auto user = Config::load("talvorin.yaml", &from);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->llm.model, "user");
    EXPECT_EQ(from, dir / "xdg" / "talvorin" / "config.yaml");

    fs::create_directories("config");
    std::ofstream("config/default.yaml") << "server:\n  bind: \"\"\n";
    auto bad = Config::load("talvorin.yaml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().debug(), R"(Validation("server.bind must not be empty"))");

    std::ofstream("talvorin.yaml") << "server: [\n";
    auto parse = Config::load("talvorin.yaml");
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error().kind, ConfigError::Kind::Parse);

    auto dir_read = Config::load("config");
    ASSERT_FALSE(dir_read);
    EXPECT_EQ(dir_read.error().kind, ConfigError::Kind::FileRead);

    fs::current_path(old);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
}

// The page's prices: names or patterns with prices per million tokens, checked on load.
TEST(ConfigPricing, ReadAndChecked) {
    Config c = load_ok(
        "server:\n  ui: false\npricing:\n  currency: EUR\n  models:\n"
        "    - {model: \"gpt-*\", input: 2.5, output: 10}\n    - {model: m, output: 1}\n");
    EXPECT_FALSE(c.server.ui);
    EXPECT_EQ(c.pricing.currency, "EUR");
    ASSERT_EQ(c.pricing.models.size(), 2u);
    EXPECT_EQ(c.pricing.models[0].model, "gpt-*");
    EXPECT_EQ(c.pricing.models[0].input, 2.5);
    EXPECT_EQ(c.pricing.models[0].output, 10.0);
    EXPECT_EQ(c.pricing.models[1].input, 0.0);
    Config d = load_ok("{}");
    EXPECT_TRUE(d.server.ui);
    EXPECT_EQ(d.pricing.currency, "USD");
    EXPECT_TRUE(d.pricing.models.empty());
    struct Case {
        const char* yaml;
        const char* expected;
    };
    for (const Case& k : std::initializer_list<Case>{
             {"pricing:\n  models:\n    - {input: 1}\n", "missing field `model`"},
             {"pricing:\n  models:\n    - {model: m, input: -1}\n",
              "pricing.models[0] prices must be finite numbers of at least 0"},
             {"pricing:\n  models:\n    - {model: m, output: .nan}\n",
              "pricing.models[0] prices must be finite numbers of at least 0"},
             {"pricing:\n  models:\n    - {model: '', output: 1}\n",
              "pricing.models[0] model must not be empty"},
             {"pricing:\n  currency: ''\n", "pricing.currency must not be empty"},
             {"pricing:\n  models:\n    - {model: m, input: cheap}\n", "f64"},
             {"pricing:\n  models: {model: m}\n", "expected a sequence"},
         }) {
        EXPECT_NE(load_err(k.yaml).find(k.expected), std::string::npos)
            << k.yaml << " → " << load_err(k.yaml);
    }
}

// One table says which keys have no effect yet; config/default.yaml marks exactly those, and
// --check names the ones a file changes.
TEST(ConfigInertKeys, TableMatchesTheDefaultFile) {
    std::ifstream in(std::string(TALVORIN_SOURCE_DIR) + "/config/default.yaml");
    ASSERT_TRUE(in);
    std::set<std::string> marked;
    std::set<std::string> declared;
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (line[0] != ' ') {
            section = line.substr(0, colon);
            continue;
        }
        if (line.rfind("  ", 0) != 0 || line[2] == ' ' || line[2] == '-') continue;
        std::string path = section + "." + line.substr(2, colon - 2);
        declared.insert(path);
        auto hash = line.find('#');
        if (hash != std::string::npos && line.find("no effect yet", hash) != std::string::npos) {
            marked.insert(path);
        }
    }
    std::set<std::string> table;
    for (const auto& k : inert_keys()) {
        table.insert(std::string(k.path));
        EXPECT_TRUE(declared.count(std::string(k.path))) << k.path << " is not in the file";
    }
    EXPECT_EQ(marked, table);

    EXPECT_TRUE(changed_inert_keys(load_ok("{}")).empty());
    EXPECT_EQ(changed_inert_keys(load_ok("cache:\n  ttl_minutes: 5\nllm:\n  top_k: 40\n"
                                         "  temperature: 0.5\n")),
              (std::vector<std::string_view>{"llm.temperature", "cache.ttl_minutes"}));
    auto summary = config_summary(load_ok("cache:\n  enabled: false\n"));
    EXPECT_NE(summary.find("  cache: enabled, ttl_minutes"), std::string::npos) << summary;
    EXPECT_NE(summary.find("set but without effect yet: cache.enabled\n"), std::string::npos);
}

// A filter that keeps none of the proxy's own lines, errors included.
TEST(LogFilter, DropsOwnLines) {
    for (const char* silent : {"warning", "inf", "off", "talvorin=off", "other=info"}) {
        EXPECT_TRUE(logging::drops_own_lines(silent)) << silent;
    }
    for (const char* heard : {"info", "error", "warn", "talvorin=debug", "warning,error",
                              "talvorin::server=off,info", "nonsense==x"}) {
        EXPECT_FALSE(logging::drops_own_lines(heard)) << heard;
    }
}

}  // namespace
}  // namespace talvorin
